/*
 * Reads a comment file and hands its replies one at a time to a callback. Calls that take a path
 * open the file, count a missing or empty one as holding no replies, and then run one shared loop:
 * the plain scan first, the full reader if the scan gives up. The number of replies already read
 * passes from the scan to the full reader, so that none is given twice.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "comments/comments.h"
#include "readers.h"
#include "record.h"

namespace comments {
namespace {

// The code comes in by value: building the message could change errno.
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

// The scan with its pieces, then the full reader where the scan stops
// short: it reads the same open file (whatever a writer has put in its
// place meanwhile) from the start and gives what the scan did not.
uint64_t Read(int fd, const std::string& path, const std::set<std::string>* only, bool trusted,
              const EachReply& each, size_t piece, bool* plain) {
  internal::PlainScan scan = only ? internal::PlainScan(only, trusted) : internal::PlainScan();
  std::string buffer;
  for (;;) {
    // Bytes the scan has not done with stay in front and the next piece goes in behind them: with
    // 100 held, the read starts at offset 100 and the buffer is then cut to 100 + n.
    const size_t held = buffer.size();
    buffer.resize(held + piece);
    ssize_t n;
    do {
      n = ::read(fd, buffer.data() + held, piece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Unreadable(path, errno);
    buffer.resize(held + static_cast<size_t>(n));
    size_t used = 0;
    // A read of 0 bytes means the end of the file, so the scan gets a last call even when nothing
    // new came in.
    const internal::PlainScan::State state = scan.Scan(buffer, n == 0, used, each);
    if (plain) *plain = state == internal::PlainScan::State::kEnd;
    if (state == internal::PlainScan::State::kEnd) return scan.given();
    if (state == internal::PlainScan::State::kOther) break;
    buffer.erase(0, used);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) Unreadable(path, errno);
  if (!only) return internal::FullRead(fd, path, each, scan.given());
  return internal::FullRead(
      fd, path,
      [&](Reply&& r) {
        // The full reader knows nothing of `only`, so the filter sits here. The skip still fits,
        // as it counts replies read, not replies passed on.
        if (only->count(r.mailId)) each(std::move(r));
      },
      scan.given());
}

// The comment file, open; nullopt where there is none or it is empty.
std::optional<int> Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    Unreadable(path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may set errno itself.
    const int code = errno;
    ::close(fd);
    Unreadable(path, code);
  }
  if (st.st_size == 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

}  // namespace

namespace internal {

uint64_t ReadFile(int fd, const std::string& path, const EachReply& each, size_t piece,
                  bool* plain) {
  return Read(fd, path, nullptr, false, each, piece, plain);
}

uint64_t ReadFileTo(int fd, const std::string& path, const std::set<std::string>& only,
                    bool trusted, const EachReply& each, size_t piece, bool* plain) {
  return Read(fd, path, &only, trusted, each, piece, plain);
}

}  // namespace internal

uint64_t ForEachReply(const std::string& path, const EachReply& each) {
  const std::optional<int> opened = Open(path);
  if (!opened) return 0;
  // Owns the descriptor from here, so it is closed even when a reader or the callback throws.
  const Descriptor fd(*opened);
  return Read(fd.get(), path, nullptr, false, each, kPiece, nullptr);
}

uint64_t ForEachReplyTo(const std::string& path, const std::set<std::string>& mailIds,
                        const EachReply& each) {
  const std::optional<int> opened = Open(path);
  if (!opened) return 0;
  const Descriptor fd(*opened);
  // The record is held against the open descriptor, so trust belongs to the very file that is
  // read, even if a writer renames another into place meanwhile.
  const bool trusted = internal::RecordedLast(path, fd.get()).has_value();
  return Read(fd.get(), path, &mailIds, trusted, each, kPiece, nullptr);
}

uint64_t ForEachReplyIn(std::string_view bytes, const std::string& path, const EachReply& each) {
  if (bytes.empty()) return 0;
  internal::PlainScan scan;
  size_t used = 0;
  // The bytes are all here, so one call with `last` set is enough; any state but kEnd goes to the
  // full reader.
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
    // `after` itself is left out: 5 keeps Seq 6 and up. The file is still read whole.
    if (r.sequence > after) some.push_back(std::move(r));
  });
  return some;
}

}  // namespace comments
