#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "files.h"

namespace pictures::record {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstLine = "quillpost3 web sizes 1";
// A record is a few lines; anything longer is not one.
constexpr std::size_t kMaxRecord = 4096;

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

bool SameSource(const Record& r, const struct stat& source) {
  return r.bytes == source.st_size && r.seconds == source.st_mtim.tv_sec &&
         r.nanoseconds == source.st_mtim.tv_nsec;
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\n\r\0", 4)) == std::string::npos && name.size() <= 255;
}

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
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

}  // namespace pictures::record
