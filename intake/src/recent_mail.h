// The mail files recorded lately, by size and checksum. A mail whose copy
// has been recorded and deleted may come from the server once more when a
// receive was cut short before the server forgot it; its bytes are the
// same, and it is recognised here and not recorded twice.
#pragma once

#include <deque>
#include <filesystem>
#include <set>
#include <utility>

#include "diary/identity.h"

namespace intake {

using diary::FileIdentity;
using diary::IdentityOf;

// The size and checksum of a file's content, read in pieces: a mail of any
// size costs a buffer, never its size in memory. A symlink is not followed.
// Raises automation::Error when the file cannot be read.
FileIdentity IdentityOfFile(const std::filesystem::path& file);

class RecentMail {
 public:
  // How many recorded mails are remembered: a copy that comes again comes
  // with the next receive, so the last few thousand are plenty.
  static constexpr size_t kRemembered = 4000;

  // The program's is RecentMailFile() (state_files.h). An absent or
  // unreadable file remembers nothing.
  static RecentMail Load(const std::filesystem::path& file);

  bool Contains(const FileIdentity& mail) const;
  void Add(const FileIdentity& mail);
  // Written in one step (filesystem::WriteFileAtomically).
  void Save(const std::filesystem::path& file) const;

 private:
  std::deque<FileIdentity> order_;
  std::set<std::pair<uint64_t, uint64_t>> known_;
};

}  // namespace intake
