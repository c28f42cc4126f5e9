// The comment file: readers' replies to the diary's entries, one XML file
// that only the display page writes and that the program reads for the
// notice mail.
//
//   <?xml version="1.0" encoding="Shift_JIS"?>
//   <Replies>
//   <Reply MailID="20260402123456.1234@example.jp" Seq="1">
//   <Time>2026-04-02T21:34:56+09:00</Time>
//   <Name>読者</Name>
//   <Text>一行目
//   二行目</Text>
//   <Header Name="REMOTE_ADDR">192.0.2.1</Header>
//   <Header Name="HTTP_USER_AGENT">Mozilla/5.0 ...</Header>
//   </Reply>
//   </Replies>
//
// - The root is Replies; one Reply per reply, in the order received.
// - MailID is the entry's MailID as the diary holds it. Seq counts the
//   replies of the file from 1 and is never used twice: a new reply gets
//   the largest Seq of the file plus one.
// - Time is Japan time (UTC+09:00) in ISO 8601, to the second.
// - Name and Text are plain text (never markup); a line break in Text is a
//   LF. Name may be empty (the page shows a stand-in).
// - One Header per request header listed in SaveHTTPReqestHeader, in the
//   order listed, named by its CGI variable (REMOTE_ADDR, HTTP_USER_AGENT);
//   a header the request lacked is written empty.
// - Written in Shift_JIS; every character strict Shift_JIS (JIS X 0208 and
//   JIS X 0201 Roman) lacks or reads otherwise is a character reference
//   ("&#9312;"), as the diary writes its new entries.
// - A reader ignores attributes and elements it does not know, so that a
//   later version may add some.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace comments {

struct Reply {
  std::string mailId;  // the entry's MailID
  std::string time;    // "2026-04-02T21:34:56+09:00"
  std::string name;    // UTF-8
  std::string text;    // UTF-8, lines separated by LF
  // (CGI variable name, value), in the file's order.
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t sequence = 0;  // Seq
  bool operator==(const Reply&) const = default;
};

// Why a comment file could not be read.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    kUnreadable,  // it exists but cannot be opened or read (errno in `code`)
    kBroken,      // not well-formed, or not of the format above
    kUnwritable,  // a new file could not be written (full disk, no permission)
  };
  Error(Kind kind, const std::string& what, int code = 0)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
};

using EachReply = std::function<void(Reply&&)>;

// Every reply of the file in its order, parsed as a stream (memory does not
// grow with the file). A file that does not exist, or is empty, holds no
// replies. Gives
// the number of replies. Raises Error.
uint64_t ForEachReply(const std::string& path, const EachReply& each);

// The replies to the entries whose MailIDs are given, in the file's order:
// what ForEachReply gives of them, and what a page of those entries shows.
// In a file the last writer left (its record names it as it is, writer.h)
// the other replies are passed over unchecked; any other file is checked
// whole, so that a broken one raises Error as it does there. Gives the number of replies of
// the file.
uint64_t ForEachReplyTo(const std::string& path, const std::set<std::string>& mailIds,
                        const EachReply& each);

// All of them at once.
std::vector<Reply> ReadReplies(const std::string& path);

// The replies whose Seq is larger than `after`, in the file's order: what
// came since a reader last looked.
std::vector<Reply> ReadRepliesAfter(const std::string& path, uint64_t after);

// The same over a file's bytes already read; `path` names it in messages.
uint64_t ForEachReplyIn(std::string_view bytes, const std::string& path, const EachReply& each);

}  // namespace comments
