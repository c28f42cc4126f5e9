/*
 * Remembers which messages were saved, in a tab-separated file that several accounts may share.
 * The constructor loads it, parting this account's lines from the others'. Add appends a line
 * through a descriptor that stays open, and Flush makes the appended lines durable; KeepOnly and
 * Forget instead shrink the map and replace the whole file through Rewrite. The map is keyed by
 * escaped ids, so a lookup with a raw id must pass through Escape first.
 */
#include "id_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <utility>

#include "filesystem/fso.h"
#include "pop3_session.h"
#include "receive.h"

namespace basp21 {

namespace fs = std::filesystem;

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the <= 0x20 test.
  // The percent sign is escaped too, which keeps results distinct: "a b%" gives "a%20b%25".
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    // For the last field tab is npos, and substr cuts the huge count down to the rest of the line.
    // Empty fields are kept, so an empty line gives one empty field.
    fields.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

IdRecord::IdRecord(const fs::path& folder, std::string account)
    : path_(folder / kIdRecordName), account_(std::move(account)) {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  std::istringstream in(filesystem::ReadWholeFile(path_));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2) continue;
    // The account is compared and written as it stands, so the caller must pass it without tabs or
    // line breaks.
    if (f[0] != account_) {
      others_.push_back(line);
      continue;
    }
    Entry& e = mine_[f[1]];
    if (f.size() > 2) e.temp = f[2];
    if (f.size() > 3) e.size = ParseSize(f[3]);
  }
}

IdRecord::~IdRecord() {
  if (fd_ >= 0) close(fd_);
}

void IdRecord::KeepOnly(const std::vector<Message>& listed) {
  std::map<std::string, long long> live;
  for (auto& m : listed) live.emplace(Escape(m.uid), m.size);
  const size_t before = mine_.size();
  std::erase_if(mine_, [&](const auto& entry) {
    auto l = live.find(entry.first);
    // Sizes count only when both are known: 1200 recorded and 1300 listed drops the id, while a
    // recorded -1 keeps it.
    return l == live.end() ||
           (l->second >= 0 && entry.second.size >= 0 && l->second != entry.second.size);
  });
  std::error_code ec;
  if (mine_.size() != before || !fs::exists(path_, ec)) Rewrite();
}

void IdRecord::Add(const Message& m, const fs::path& temp) {
  if (fd_ < 0) fd_ = OpenPrivate(O_APPEND);
  Entry e{Escape(temp.filename().string()), m.size};
  std::string line = Line(Escape(m.uid), e);
  // A short write counts as failure, and the map learns the id only after the whole line is
  // written.
  if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw SaveError("cannot write " + path_.string());
  mine_[Escape(m.uid)] = e;
}

void IdRecord::Flush() {
  if (fd_ >= 0 && fdatasync(fd_) != 0) throw SaveError("cannot flush " + path_.string());
}

void IdRecord::Forget(const std::vector<std::string>& uids) {
  const size_t before = mine_.size();
  for (auto& uid : uids) mine_.erase(Escape(uid));
  if (mine_.size() != before) Rewrite();
}

std::string IdRecord::Line(const std::string& uid, const Entry& e) const {
  return account_ + "\t" + uid + "\t" + e.temp + "\t" +
         (e.size >= 0 ? std::to_string(e.size) : std::string()) + "\n";
}

// The record, for this account alone: it names the account and the
// server, and the umask may leave a new file readable to everyone. A file
// of an older version made so is narrowed too.
int IdRecord::OpenPrivate(int flags) const {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) throw SaveError("cannot open " + path_.string() + ": " + std::strerror(errno));
  struct stat st {};
  // The mode given to open applies only to a file it creates. An existing 0644 file has 0044 left
  // under the mask and is narrowed here.
  if (fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
    close(fd);
    throw SaveError("cannot make " + path_.string() + " private: " + std::strerror(errno));
  }
  return fd;
}

void IdRecord::Rewrite() {
  // Lines appended later go to the new file.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  // The new file takes the mode of the one it replaces.
  close(OpenPrivate(0));
  std::string text;
  for (auto& line : others_) text += line + "\n";
  for (auto& [uid, e] : mine_) text += Line(uid, e);
  filesystem::WriteFileAtomically(path_, text);
}

}  // namespace basp21
