// The record of saved messages' ids in the folder (kIdRecordName), which
// lets a call cut short be finished by the next one without a message
// coming twice.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace basp21 {

struct Message {
  int number;
  std::string uid;      // empty when the server has no UIDL
  long long size = -1;  // as LIST gives it; -1 when it gives none
};

// A file of the folder (the record, a message) that cannot be written.
struct SaveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Record lines are "account<TAB>uidl"; neither part may hold a tab or a
// line break of its own.
std::string Escape(std::string_view s);

// The fields of a record line, split at its tabs.
std::vector<std::string> Fields(const std::string& line);

// The ids of the messages saved whose deletion may not be committed yet,
// one line each: "account<TAB>uid<TAB>temporary name<TAB>size". The
// temporary name is the file the message was in when its id was written,
// which matters to RecoverInterrupted; the size is what LIST gave for it.
// An id stays only until a QUIT is answered after its deletion: a server
// may give the same id to another message once the first is gone (ids that
// are message numbers or digests of the content), and that message must be
// retrieved, not deleted unread. Lines of an older form have two or three
// fields.
class IdRecord {
 public:
  IdRecord(const std::filesystem::path& folder, std::string account);
  ~IdRecord();
  IdRecord(const IdRecord&) = delete;
  IdRecord& operator=(const IdRecord&) = delete;

  bool Knows(const Message& m) const { return mine_.count(Escape(m.uid)) > 0; }

  // Forgets the ids the server no longer lists, whose deletion is
  // committed, and those it lists for a message of another size: another
  // message that has been given the id again.
  void KeepOnly(const std::vector<Message>& listed);

  void Add(const Message& m, const std::filesystem::path& temp);

  void Flush();

  // The deletions of these ids are committed (QUIT was answered).
  void Forget(const std::vector<std::string>& uids);

 private:
  struct Entry {
    std::string temp;  // escaped
    long long size = -1;
  };

  std::string Line(const std::string& uid, const Entry& e) const;
  int OpenPrivate(int flags) const;
  void Rewrite();

  std::filesystem::path path_;
  std::string account_;
  std::map<std::string, Entry> mine_;  // by escaped id
  std::vector<std::string> others_;
  int fd_ = -1;
};

}  // namespace basp21
