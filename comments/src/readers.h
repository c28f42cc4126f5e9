// The two readers behind comments.h. The full reader is libxml2's stream
// reader and reads any well-formed comment file; the plain scan reads only
// the layout the writer itself leaves (writer.cpp), byte by byte as written,
// and hands the rest of a file over to the full reader the moment it meets
// anything else. A file the writer left is the usual case and the large one:
// the scan reads it several times faster. The tests and the fuzz checks hold
// the scan against the full reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "comments/comments.h"

namespace comments::internal {

// The full reader over the open file `fd`, read from its start, or over
// bytes already read. The first `skip` replies are read but not given
// (another reader gave them). Gives the number of replies of the file;
// raises Error.
uint64_t FullRead(int fd, const std::string& path, const EachReply& each, uint64_t skip = 0);
uint64_t FullReadIn(std::string_view bytes, const std::string& path, const EachReply& each,
                    uint64_t skip = 0);

// The plain scan over a file's bytes, fed from its start as they are read.
class PlainScan {
 public:
  PlainScan() = default;
  // Gives only the replies to `only`'s MailIDs (which must outlive the
  // scan). The others are checked as closely as the given ones, unless the
  // file is `trusted`, as the last writer's record says (record.h): then
  // they are passed over unread, which is sound because that writer checked
  // every byte before its own.
  PlainScan(const std::set<std::string>* only, bool trusted) : only_(only), trusted_(trusted) {}

  enum class State {
    kMore,   // every reply of `bytes` was given; the next bytes are needed
    kEnd,    // the file ended as the writer ends it: all of it was given
    kOther,  // not the writer's layout from `used` on: the full reader's turn
  };
  // Scans `bytes`, the file's bytes from where the last call's `used` ended;
  // `last` says that they reach the end of the file. `used` is set to how
  // many of them this call has done with.
  State Scan(std::string_view bytes, bool last, size_t& used, const EachReply& each);
  // The replies read so far, given or not: what the full reader skips.
  uint64_t given() const { return given_; }

 private:
  bool started_ = false;  // the declaration and the root's start tag were seen
  uint64_t given_ = 0;
  uint64_t lastSequence_ = 0;
  const std::set<std::string>* only_ = nullptr;
  bool trusted_ = false;
};

// What ForEachReply does with the open file `fd` (read from where it
// stands): the plain scan, `piece` bytes read at a time, then the full
// reader from the file's start where the scan stops short. `plain` is set
// to whether the scan read the whole file.
uint64_t ReadFile(int fd, const std::string& path, const EachReply& each, size_t piece,
                  bool* plain = nullptr);
// The same for the replies to `only`'s MailIDs, `trusted` as above.
uint64_t ReadFileTo(int fd, const std::string& path, const std::set<std::string>& only,
                    bool trusted, const EachReply& each, size_t piece, bool* plain = nullptr);

// A reply of more bytes than this is left to the full reader (the writer's
// are a few KiB at most), and so is a value of more than kMaxPlainValue.
inline constexpr size_t kMaxPlainReply = 4 << 20;
inline constexpr size_t kMaxPlainValue = 1 << 20;

}  // namespace comments::internal
