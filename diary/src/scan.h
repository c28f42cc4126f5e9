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
#include <optional>
#include <string>

#include "diary/reader.h"

namespace diary {

// Bytes [begin, end) of the file: one child element of the root, from its
// "<" to the ">" that closes it.
struct EntryRange {
  int64_t begin = 0, end = 0;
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
std::optional<DiaryShape> ScanPlainDiary(int fd, size_t keep, size_t block = 1 << 20);

// The newest `keep` (>= 1) entries the quick way alone: nothing when the
// diary is not in the plain shape (or cannot be opened); the full parse
// alone gives the answer then.
std::optional<NewestEntries> ReadPlainDiary(const std::string& path, const std::string& prefix,
                                            size_t keep, ReadOptions options = {});

}  // namespace diary
