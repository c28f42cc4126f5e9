// The lock held for a whole pass, so that two copies of the program started
// on the same settings never convert mail at the same time. It is an flock
// on a file in the prefix folder: the kernel drops it when the holder ends,
// however it ends, so a killed pass never leaves the lock behind.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace intake {

class PassLock {
 public:
  // nullopt when another process holds it. Raises automation::Error when the
  // lock file cannot be opened.
  // The program's lock file is PassLockFile() (state_files.h).
  static std::optional<PassLock> TryAcquire(const std::filesystem::path& file);

  PassLock(PassLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PassLock& operator=(PassLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  PassLock(const PassLock&) = delete;
  ~PassLock();

 private:
  explicit PassLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace intake
