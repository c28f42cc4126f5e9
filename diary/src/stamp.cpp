/*
 * Takes stamps of files, made of stat fields and a checksum over the last bytes, and turns them
 * into one line of text and back. StatStampOf fills only the stat part, while StampOf adds the
 * tail and gives no stamp when a call fails or the file shrinks under it. Settled compares a
 * stamp's times with the clock, and ParseStamp accepts the fields only in the order FormatStamp
 * writes them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "diary/identity.h"

namespace diary {
namespace {

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStamp FromStat(const struct stat& st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtimeNs = Nanoseconds(st.st_mtim);
  stamp.ctimeNs = Nanoseconds(st.st_ctim);
  return stamp;
}

}  // namespace

// Follows symbolic links and takes directories too, unlike StampOf; the tail fields keep their
// defaults, as no content is read.
std::optional<FileStamp> StatStampOf(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

std::optional<FileStamp> StampOf(int fd, uint64_t tailBytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp = FromStat(st);
  stamp.tailSize = std::min(stamp.size, tailBytes);
  std::vector<char> tail(stamp.tailSize);
  size_t got = 0;
  // With 10 bytes and a tailBytes of 4 the reading starts at offset 6. pread leaves the
  // descriptor's own position alone, so the caller's reads are not disturbed.
  const off_t from = static_cast<off_t>(stamp.size - stamp.tailSize);
  while (got < tail.size()) {
    const ssize_t n =
        pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // cut short meanwhile: no stamp of a state in flux
    got += static_cast<size_t>(n);
  }
  stamp.tailChecksum = Checksum64(std::string_view(tail.data(), tail.size()));
  return stamp;
}

std::optional<FileStamp> StampOf(const std::filesystem::path& file, uint64_t tailBytes) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto stamp = StampOf(fd, tailBytes);
  close(fd);
  return stamp;
}

bool Settled(const FileStamp& stamp) {
  timespec res{}, now{};
  if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
    return false;
  // A second write within one clock tick can leave the same times, so the newer time must lie more
  // than two ticks back: over 8 ms for a 4 ms clock. Two whole-second times suggest a file system
  // that keeps no fractions, which raises the wait to over 2 s. A time in the future never counts
  // as settled.
  int64_t tick = std::max<int64_t>(Nanoseconds(res), 1000000);
  if (stamp.mtimeNs % 1000000000 == 0 && stamp.ctimeNs % 1000000000 == 0) tick = 1000000000;
  return Nanoseconds(now) - std::max(stamp.mtimeNs, stamp.ctimeNs) > 2 * tick;
}

std::string FormatStamp(const FileStamp& s) {
  char line[256];
  // At their longest the fields and labels take 172 characters, so the line is never cut.
  std::snprintf(line, sizeof line,
                "dev=%llu ino=%llu size=%llu mtime=%lld ctime=%lld tail=%llu:%016llx",
                static_cast<unsigned long long>(s.device), static_cast<unsigned long long>(s.inode),
                static_cast<unsigned long long>(s.size), static_cast<long long>(s.mtimeNs),
                static_cast<long long>(s.ctimeNs), static_cast<unsigned long long>(s.tailSize),
                static_cast<unsigned long long>(s.tailChecksum));
  return line;
}

std::optional<FileStamp> ParseStamp(std::string_view text) {
  FileStamp s;
  // Each field in its place, each number whole: anything else is no stamp.
  auto field = [&text](std::string_view name, auto& value, int base = 10) {
    if (text.substr(0, name.size()) != name) return false;
    text.remove_prefix(name.size());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
  };
  if (!field("dev=", s.device) || !field(" ino=", s.inode) || !field(" size=", s.size) ||
      !field(" mtime=", s.mtimeNs) || !field(" ctime=", s.ctimeNs) ||
      !field(" tail=", s.tailSize) || !field(":", s.tailChecksum, 16))
    return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // StampOf never takes a tail longer than the file, so such a line is refused.
  if (!text.empty() || s.tailSize > s.size) return std::nullopt;
  return s;
}

}  // namespace diary
