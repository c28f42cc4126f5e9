/*
 * Ties a picture's web-size copies to the length and modification time of the picture they were
 * made from, in a small text record. Text writes the record and Parse reads it back, refusing a
 * malformed one, which then counts as no record. NeedsWebSizes checks it against the picture and
 * the folder, ReadWebSizes hands out its copies, and RemoveLeftovers clears temporary files.
 */
#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "files.h"

namespace pictures::record {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstLine = "quillpost3 web sizes 1";
// A record is a few lines; anything longer is not one.
constexpr std::size_t kMaxRecord = 4096;

// The whole word must be a number: from_chars stops at the first other character, so "12px" leaves
// p short of end and fails.
bool Number(const std::string& word, long long& out) {
  const char* end = word.data() + word.size();
  auto [p, ec] = std::from_chars(word.data(), end, out);
  return ec == std::errc() && p == end && !word.empty();
}

}  // namespace

std::string NameOf(const std::string& stored) { return stored + ".sizes"; }

Record Of(const struct stat& source) {
  Record r;
  r.bytes = source.st_size;
  r.seconds = source.st_mtim.tv_sec;
  r.nanoseconds = source.st_mtim.tv_nsec;
  return r;
}

// With nanoseconds compared too, a rewrite within the same second at the same length can still be
// told apart.
bool SameSource(const Record& r, const struct stat& source) {
  return r.bytes == source.st_size && r.seconds == source.st_mtim.tv_sec &&
         r.nanoseconds == source.st_mtim.tv_nsec;
}

// A name must stay one entry of its folder and one line of the record; the explicit length 4 keeps
// the NUL in the refused set.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\n\r\0", 4)) == std::string::npos && name.size() <= 255;
}

// The name comes last on its line because it may hold spaces. Parse refuses a record with both
// copies and a none reason, or with neither.
std::string Text(const Record& r) {
  std::string out = std::string(kFirstLine) + "\nsource " + std::to_string(r.bytes) + " " +
                    std::to_string(r.seconds) + " " + std::to_string(r.nanoseconds) + "\n";
  for (const WebCopy& c : r.copies)
    out += "copy " + std::to_string(c.side) + " " + std::to_string(c.width) + " " +
           std::to_string(c.height) + " " + c.name + "\n";
  if (!r.none.empty()) out += "none " + r.none + "\n";
  return out;
}

std::optional<Record> Parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kFirstLine) return std::nullopt;
  Record r;
  bool source = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "source") {
      std::string a, b, c;
      words >> a >> b >> c;
      if (!Number(a, r.bytes) || !Number(b, r.seconds) || !Number(c, r.nanoseconds))
        return std::nullopt;
      source = true;
    } else if (kind == "copy") {
      std::string side, width, height;
      words >> side >> width >> height;
      long long s = 0, w = 0, h = 0;
      // These bounds keep the casts to int below in range: 800 800 600 passes, 800 801 600 does
      // not.
      if (!Number(side, s) || !Number(width, w) || !Number(height, h) || s <= 0 || w <= 0 ||
          h <= 0 || s > 100000 || w > s || h > s)
        return std::nullopt;
      // The name is the rest of the line after one space.
      std::string name;
      std::getline(words, name);
      if (!name.empty() && name.front() == ' ') name.erase(0, 1);
      if (!PlainName(name)) return std::nullopt;
      r.copies.push_back({static_cast<int>(s), static_cast<int>(w), static_cast<int>(h), name});
    } else if (kind == "none") {
      // A bare "none" gets a stock reason, as an empty one would fail the final test.
      r.none = line.size() > 5 ? line.substr(5) : "no copies";
    } else {
      return std::nullopt;
    }
  }
  if (!source || (r.copies.empty() == r.none.empty())) return std::nullopt;
  return r;
}

std::optional<Record> Read(const fs::path& published, const fs::path& sizedFolder) {
  const std::string stored = published.filename().string();
  if (!PlainName(stored)) return std::nullopt;
  const fs::path path = sizedFolder / NameOf(stored);
  // O_NOFOLLOW refuses a link in the record's place, and O_NONBLOCK keeps a FIFO there from
  // stalling the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The extra byte exposes a file that is too long: got reaches 4097 and is refused, while 4096
  // passes.
  std::string text(kMaxRecord + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == text.size()) break;
  }
  ::close(fd);
  if (got > kMaxRecord) return std::nullopt;
  text.resize(got);
  return Parse(text);
}

bool IsPictureStart(const std::uint8_t* d, std::size_t n) {
  auto is = [&](std::size_t at, const char* magic) {
    const std::size_t len = std::strlen(magic);
    return n >= at + len && std::memcmp(d + at, magic, len) == 0;
  };
  return is(0, "\xFF\xD8\xFF") || is(0, "\x89PNG\r\n\x1A\n") || is(0, "GIF87a") ||
         is(0, "GIF89a") || (is(0, "RIFF") && is(8, "WEBP")) || is(0, "II*") || is(0, "MM\x00*") ||
         is(4, "ftyp");
}

}  // namespace pictures::record

// What the pass and the page ask of a picture's copies, apart from libvips:
// a program that calls only these does not load it.
namespace pictures {

namespace fs = std::filesystem;

namespace {
// Links are not followed, so one in a copy's place counts as missing. A record without copies
// passes, so NeedsWebSizes leaves a picture with a none reason alone until it changes.
bool AllThere(const record::Record& r, const fs::path& sizedFolder) {
  std::error_code ec;
  for (const WebCopy& c : r.copies)
    if (!fs::is_regular_file(fs::symlink_status(sizedFolder / c.name, ec))) return false;
  return true;
}
}  // namespace

bool NeedsWebSizes(const fs::path& published, const fs::path& sizedFolder) {
  const files::Mapped in(published);
  if (!in.error().empty() || !record::IsPictureStart(in.data(), in.size())) return false;
  const std::optional<record::Record> r = record::Read(published, sizedFolder);
  return !r || !record::SameSource(*r, in.status()) || !AllThere(*r, sizedFolder);
}

std::vector<WebCopy> ReadWebSizes(const fs::path& published, const fs::path& sizedFolder) {
  const std::optional<record::Record> r = record::Read(published, sizedFolder);
  // One missing copy empties the whole list.
  if (!r || !AllThere(*r, sizedFolder)) return {};
  return r->copies;
}

void RemoveLeftovers(const fs::path& folder) {
  const files::FolderLock lock(folder, true);
  if (!lock.held()) return;
  std::error_code ec;
  // The increment resets ec, so a failed remove does not end the walk.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(files::kTempPrefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

}  // namespace pictures
