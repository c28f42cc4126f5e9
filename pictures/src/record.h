// The record of a picture's web sizes, `<stored name>.sizes` in the sized
// folder: written last, after the copies, so that it lists only copies that
// are whole; the state of the published file it was made from, so that a
// replaced file is sized again. A text of a few lines:
//
//   quillpost3 web sizes 1
//   source <bytes> <modified, seconds> <nanoseconds>
//   copy <side> <width> <height> <name>     (the large copy first)
//   none <why>                              (in place of the copies)
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pictures/pictures.h"

namespace pictures::record {

struct Record {
  long long bytes = 0, seconds = 0, nanoseconds = 0;
  std::vector<WebCopy> copies;
  std::string none;  // why there are no copies, or empty
};

std::string NameOf(const std::string& stored);
Record Of(const struct stat& source);
bool SameSource(const Record& r, const struct stat& source);
std::string Text(const Record& r);
std::optional<Record> Parse(const std::string& text);
// The record beside the copies of `published`, when there is a readable one.
std::optional<Record> Read(const std::filesystem::path& published,
                           const std::filesystem::path& sizedFolder);
// A name a copy or record may have: not empty, one plain name, one line.
bool PlainName(const std::string& name);
// Whether the bytes start as a picture libvips may make copies of.
bool IsPictureStart(const std::uint8_t* data, std::size_t size);

}  // namespace pictures::record
