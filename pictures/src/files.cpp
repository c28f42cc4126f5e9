/*
 * Reads an original through a mapping and replaces files by writing a new one beside them and
 * renaming it. A Plan collects pointers into a Mapped together with new bytes, WriteTo sends them
 * to a Temp, and Commit puts the result in place; the Mapped must stay alive and unreleased until
 * WriteTo is done. Failures are kept as text, and an empty text means success. FolderLock stands
 * apart: nothing here takes it, so callers hold it around their writes.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace pictures::files {

namespace fs = std::filesystem;

std::string ErrnoText(int err) { return std::strerror(err); }

namespace {

fs::path FolderOf(const fs::path& file) {
  // A bare file name has an empty parent, which open would not accept as a folder.
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

}  // namespace

std::string SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open its folder: " + ErrnoText(errno);
  const bool ok = ::fsync(fd) == 0;
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  return ok ? std::string() : "cannot flush its folder to disk: " + ErrnoText(err);
}

// A failure at any step leaves `data_` null and `error_` set; a descriptor already opened is
// closed by the destructor.
Mapped::Mapped(const fs::path& path) {
  // O_NONBLOCK: a FIFO under a picture's name must not hang the pass.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error_ = errno == ELOOP ? "it is a symbolic link, which is not followed"
                            : "cannot be opened: " + ErrnoText(errno);
    return;
  }
  // Asks the open descriptor, not the path, so the answer is about the very file that gets mapped.
  if (::fstat(fd_, &status_) != 0) {
    error_ = "cannot be read: " + ErrnoText(errno);
    return;
  }
  if (!S_ISREG(status_.st_mode)) {
    error_ = "it is not a regular file";
    return;
  }
  size_ = static_cast<std::size_t>(status_.st_size);
  // mmap refuses a length of zero. An empty file points to a static byte instead, so that `data`
  // is not null, and the size of 0 keeps the destructor from unmapping it.
  if (size_ == 0) {
    static const std::uint8_t kNothing = 0;
    data_ = &kNothing;
    return;
  }
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) {
    error_ = "cannot be read: " + ErrnoText(errno);
    size_ = 0;
    return;
  }
  data_ = static_cast<const std::uint8_t*>(p);
}

Mapped::~Mapped() {
  if (data_ && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

// Pointers taken from data(), pieces in a Plan and the FdPath are dead after this call.
void Mapped::ReleaseInBackground() {
  void* data = size_ > 0 ? const_cast<std::uint8_t*>(data_) : nullptr;
  // The members are emptied first, so the destructor releases nothing twice. The lambda holds
  // plain values and not `this`, so the object may be gone before the thread runs.
  const std::size_t size = std::exchange(size_, 0);
  const int fd = std::exchange(fd_, -1);
  data_ = nullptr;
  auto release = [data, size, fd] {
    if (data) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
  };
  try {
    std::thread(release).detach();
  } catch (const std::system_error&) {
    release();  // no thread to be had: the caller waits after all
  }
}

// Valid only while `fd_` is open.
std::string Mapped::FdPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

FolderLock::FolderLock(const fs::path& folder, bool exclusive) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int r;
  // Blocks until the lock is free, and starts again when a signal interrupts the wait. Any other
  // failure leaves held() false.
  do r = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Temp::Temp(const fs::path& target) : target_(target) {
  // In the target's own folder, because rename cannot cross file systems. mkostemp replaces the
  // six X in `pattern` itself, which is why it is the path afterwards.
  std::string pattern = (FolderOf(target) / (std::string(kTempPrefix) + "XXXXXX")).string();
  // mkostemp makes it 0600: a half-written copy is nobody else's to read.
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "cannot create a temporary file beside it: " + ErrnoText(errno);
    return;
  }
  path_ = pattern;
}

Temp::~Temp() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

bool Temp::Write(const void* bytes, std::size_t size) {
  if (!ok()) return false;
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    // write may take only part of the bytes, so the loop goes on from where it stopped. An error
    // stays in `error_` and makes later writes and Commit fail too.
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "cannot write: " + ErrnoText(n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    written_ += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Temp::CopyFrom(int fd, off_t offset, const void* bytes, std::size_t size) {
  if (!ok()) return false;
  constexpr off_t kBlock = 4096;
  // With `written_` at 1,808, offset 10,000 differs by 8,192, two whole blocks, and is copied in
  // the kernel; with `written_` at 9,000 the difference is 1,000 and Write takes it.
  if ((offset - written_) % kBlock != 0) return Write(bytes, size);
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    // The null output offset means the file's own position, so copies and writes can alternate.
    // `p` advances along with `offset`, so the fallback resumes at the first byte not yet copied.
    const ssize_t n = ::copy_file_range(fd, &offset, fd_, nullptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Another file system, or a kernel without it: the bytes are at hand.
    if (n <= 0) return Write(p, size);
    p += n;
    written_ += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Temp::Commit(mode_t mode, bool flushFolder) {
  if (!ok()) return false;
  // Flushed before the rename, or a crash could leave the target's name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd_) != 0) {
    error_ = "cannot flush to disk: " + ErrnoText(errno);
    return false;
  }
  // Done before the rename, so the target never shows up with the temporary's 0600. The mask drops
  // the file type: 0100644 becomes 0644.
  if (::fchmod(fd_, mode & 07777) != 0) {
    error_ = "cannot set its permissions: " + ErrnoText(errno);
    return false;
  }
  ::close(fd_);
  // Makes ok() false, so nothing more can be written or committed, and the destructor does not
  // close it again.
  fd_ = -1;
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    error_ = "cannot replace it: " + ErrnoText(errno);
    return false;
  }
  // From here the target is replaced, even if the folder flush fails and Commit returns false.
  committed_ = true;
  if (flushFolder) error_ = SyncFolder(FolderOf(target_));
  return error_.empty();
}

void Plan::Keep(const std::uint8_t* from, std::size_t size) {
  if (size == 0) return;
  // Neighbouring pieces of the original become one write.
  if (!pieces_.empty() && pieces_.back().kept &&
      pieces_.back().data + pieces_.back().size == from) {
    // Keep(d, 100) and then Keep(d + 100, 50) leave one piece of 150 bytes.
    pieces_.back().size += size;
    return;
  }
  pieces_.push_back({from, size, true});
}

void Plan::Add(std::string bytes) {
  if (bytes.empty()) return;
  // The pieces point into these strings. A deque leaves its elements in place as it grows; a
  // vector would move them, and short strings carry their bytes with them.
  owned_.push_back(std::move(bytes));
  pieces_.push_back(
      {reinterpret_cast<const std::uint8_t*>(owned_.back().data()), owned_.back().size(), false});
}

bool Plan::WriteTo(Temp& temp, const Mapped& original) const {
  for (const auto& p : pieces_) {
    // A kept piece from outside `original` has no offset in its file, so it is written from
    // memory.
    const bool inside =
        p.kept && p.data >= original.data() && p.data + p.size <= original.data() + original.size();
    if (!(inside ? temp.CopyFrom(original.fd(), p.data - original.data(), p.data, p.size)
                 : temp.Write(p.data, p.size)))
      return false;
  }
  return true;
}

std::string WriteAtomically(const fs::path& target, std::string_view bytes, mode_t mode,
                            bool flushFolder) {
  Temp temp(target);
  if (temp.Write(bytes.data(), bytes.size()) && temp.Commit(mode, flushFolder)) return {};
  // When only the folder flush failed, this returns an error although the target already has the
  // new bytes.
  return temp.error();
}

}  // namespace pictures::files
