// Inside the diary module; its sources and tests include this.
//
// The quick look at a diary: a scan of the raw bytes that finds where the
// root's children start and end, without parsing their contents. It only
// answers for a diary in the plain shape this program writes, where it is
// sure to see what the full parse would see; for anything else it answers
// nothing, and the caller parses the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diary/identity.h"
#include "diary/reader.h"

namespace diary {

// Bytes [begin, end) of the file: one child element of the root, from its
// "<" to the ">" that closes it.
struct EntryRange {
  int64_t begin = 0, end = 0;
  bool operator==(const EntryRange&) const = default;
};

struct DiaryShape {
  int64_t count = 0;              // the root's children
  int64_t rootTagEnd = 0;         // [0, rootTagEnd): declaration and the root's start tag
  std::string rootName;           // for the end tag of a document built from the pieces
  std::deque<EntryRange> newest;  // the last `keep` children, oldest first
};

// Scans the file open at `fd` from its start, keeping the last `keep`
// (>= 1) children of the root. Gives nothing unless all of these hold:
// - it starts with an XML declaration of version 1.0 naming Shift_JIS (or an
//   alias of it) or UTF-8, then at most white space, then the root element;
// - no "<!" (document type, comment, CDATA section) and no "<?" after the
//   declaration;
// - every start tag has a matching end tag, names are ASCII without ":",
//   no attribute is given twice, none is named xmlns;
// - every "&" is &lt; &gt; &amp; &quot; &apos; or a character reference to a
//   character XML allows; no "<" in attribute values, no "]]>" in text;
// - every byte sequence is a character of the declared encoding that XML
//   allows, checked with the very converter the full parse uses;
// - text straight under the root is white space, between elements only, and
//   nothing but white space follows the root;
// - tags, names and texts stay well inside the parser's own size limits.
// A read error also gives nothing, so that the full parse reports it.
// `block` is the size of one read (tests make it tiny, so that reads end
// inside every kind of token).
//
// With `resume.from`, a file that still begins with the bytes the
// checkpoint vouches for is scanned only behind them (they are read once
// for their checksum, or not at all when the checkpoint names the file's
// stamp `resume.now`, taken before the scan); the answer is the one a scan
// from the start gives. With `resume.reached`, a scan that vouches for the
// file also gives the checkpoint behind its last child of the root (its
// stamp left to the caller).
struct ScanCheckpoint;
struct ScanResume {
  const ScanCheckpoint* from = nullptr;
  ScanCheckpoint* reached = nullptr;
  const FileStamp* now = nullptr;
};
std::optional<DiaryShape> ScanPlainDiary(int fd, size_t keep, size_t block = 1 << 20,
                                         ScanResume resume = {});

// Where a scan of a diary in the plain shape may pick up again: right
// behind a child of the root, with the state the scan had there. A diary
// that only grows by entries put before the root's end tag keeps every
// byte before that point, so the next scan reads them only to check them.
struct ScanCheckpoint {
  int64_t offset = 0;     // behind the ">" that ends the root's last child seen
  uint64_t checksum = 0;  // of the bytes [0, offset)
  bool cp932 = false;     // else UTF-8
  std::string rootName;
  int64_t rootTagEnd = 0;
  int64_t count = 0;              // the root's children before offset
  std::deque<EntryRange> newest;  // the last of them (up to kCheckpointRanges), oldest first
  // The diary it vouches for, when its stamp was taken; a checkpoint taken
  // on the stamp's word alone has no checksum (`summed` false) and serves
  // only while the file has that stamp. The program's save of a diary
  // that keeps the bytes before `offset` hands it on to the new file.
  std::optional<FileStamp> stamp;
  bool summed = true;
  bool operator==(const ScanCheckpoint&) const = default;
};

// How many of the newest children a checkpoint keeps: a list of up to this
// many entries needs no scan of the older bytes.
inline constexpr size_t kCheckpointRanges = 256;

// A checkpoint as a small text for the file `diary`, and back; nothing when
// the text is not one, is damaged, or was written for another file.
std::string FormatCheckpoint(const std::string& diary, const ScanCheckpoint& checkpoint);
std::optional<ScanCheckpoint> ParseCheckpoint(std::string_view text, const std::string& diary);

// The same scan handing each child of the root over as it passes, whole:
// its bytes from "<" to the closing ">", whether they are code page 932
// (else UTF-8), and the offset of its "<". Gives the number of children, or
// nothing when the scan cannot vouch for the file; what was handed over
// until then is void.
using EachPlainEntry = std::function<void(std::string_view bytes, bool cp932, int64_t at)>;
std::optional<int64_t> ScanPlainEntries(int fd, const EachPlainEntry& each, size_t block = 1 << 20);
// The same over a whole diary's bytes in memory; `cp932`, when given, is
// set to the encoding of a diary the scan vouches for.
std::optional<int64_t> ScanPlainEntries(std::string_view text, const EachPlainEntry& each,
                                        bool* cp932 = nullptr, size_t block = 1 << 20);

// The subject, date and MailID of one entry the scan vouched for, read from
// its bytes as the full parse reads them. `subjectName` and `dateName` are
// the header prefix followed by SUBJECT and DATE.
Entry PlainEntryFields(std::string_view bytes, bool cp932, const std::string& subjectName,
                       const std::string& dateName);

// A field's value is trimmed of spaces only, not tabs or line breaks.
inline std::string TrimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The newest `keep` (>= 1) entries the quick way alone: nothing when the
// diary is not in the plain shape (or cannot be opened); the full parse
// alone gives the answer then.
std::optional<NewestEntries> ReadPlainDiary(const std::string& path, const std::string& prefix,
                                            size_t keep, ReadOptions options = {});

}  // namespace diary
