// Adding a reply to the comment file (comments.h), safe with many writers
// at once and with a writer killed at any point.
//
// Writers take an exclusive flock on "<file>.lock" beside the comment file,
// check the file, and put a new file in its place in one step (temporary
// file, flush, rename, the folder flushed): readers, who take no lock, find
// the old file or the new one. The new file is the old one's bytes up to the
// root's end tag, copied by the kernel, then the new reply and the end tag.
// A file that does not parse is never replaced; a person must mend it first.
//
// Beside it, under the same lock, "<file>.used" keeps the single-use
// tokens already spent (one "<expiry> <token>" a line) until they expire,
// at most kMaxUsedTokens of them, and "<file>.checked" holds the stamp of
// the file the last writer left (device, inode, size, both times, a
// checksum of its end) with its last reply: the next writer reads and
// checks only a file that anyone else has changed since, and the page
// checks only the replies it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "comments/comments.h"

namespace comments {

inline constexpr size_t kMaxUsedTokens = 20000;

struct NewReply {
  Reply reply;  // its sequence is set by the writer
  // A token that may be spent once, kept until `tokenExpires` (Unix time);
  // empty: none.
  std::string token;
  int64_t tokenExpires = 0;
  // Asked under the lock with the file's last reply (nullptr when there is
  // none): empty to store, or why the reply is refused.
  std::function<std::string(const Reply* last)> check;
};

struct Appended {
  enum class Outcome { kStored, kTokenSpent, kRefused };
  Outcome outcome = Outcome::kStored;
  std::string refusal;    // check's answer, for kRefused
  uint64_t sequence = 0;  // the stored reply's Seq
};

// Raises Error: kBroken for a file that does not parse (left as it is),
// kUnreadable, kUnwritable (no earlier reply is lost).
Appended AppendReply(const std::string& path, const NewReply& reply, int64_t now);

// The element of one reply as the file holds it (UTF-8, before encoding).
std::string ReplyElement(const Reply& reply);

// The whole file for these replies, in its encoding.
std::string FileBytes(const std::vector<Reply>& replies);

}  // namespace comments
