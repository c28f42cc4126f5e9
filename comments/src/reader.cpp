#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "comments/comments.h"
#include "readers.h"

namespace comments {
namespace {

[[noreturn]] void Unreadable(const std::string& path, int code) {
  throw Error(Error::Kind::kUnreadable,
              "cannot read the comment file " + path + ": " + std::strerror(code), code);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file is read a piece at a time, so that memory does not grow with it.
constexpr size_t kPiece = 1 << 20;

}  // namespace

namespace internal {

uint64_t ReadFile(int fd, const std::string& path, const EachReply& each, size_t piece,
                  bool* plain) {
  // Where the scan stops short, the full reader reads the same open file
  // (whatever a writer has put in its place meanwhile) from the start.
  PlainScan scan;
  std::string buffer;
  for (;;) {
    const size_t held = buffer.size();
    buffer.resize(held + piece);
    ssize_t n;
    do {
      n = ::read(fd, buffer.data() + held, piece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Unreadable(path, errno);
    buffer.resize(held + static_cast<size_t>(n));
    size_t used = 0;
    const PlainScan::State state = scan.Scan(buffer, n == 0, used, each);
    if (plain) *plain = state == PlainScan::State::kEnd;
    if (state == PlainScan::State::kEnd) return scan.given();
    if (state == PlainScan::State::kOther) break;
    buffer.erase(0, used);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) Unreadable(path, errno);
  return FullRead(fd, path, each, scan.given());
}

}  // namespace internal

uint64_t ForEachReply(const std::string& path, const EachReply& each) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ENOENT) return 0;
    Unreadable(path, errno);
  }
  const Descriptor fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Unreadable(path, errno);
  if (st.st_size == 0) return 0;
  return internal::ReadFile(fd.get(), path, each, kPiece);
}

uint64_t ForEachReplyIn(std::string_view bytes, const std::string& path, const EachReply& each) {
  if (bytes.empty()) return 0;
  internal::PlainScan scan;
  size_t used = 0;
  if (scan.Scan(bytes, true, used, each) == internal::PlainScan::State::kEnd) return scan.given();
  return internal::FullReadIn(bytes, path, each, scan.given());
}

std::vector<Reply> ReadReplies(const std::string& path) {
  std::vector<Reply> all;
  ForEachReply(path, [&](Reply&& r) { all.push_back(std::move(r)); });
  return all;
}

std::vector<Reply> ReadRepliesAfter(const std::string& path, uint64_t after) {
  std::vector<Reply> some;
  ForEachReply(path, [&](Reply&& r) {
    if (r.sequence > after) some.push_back(std::move(r));
  });
  return some;
}

}  // namespace comments
