/*
 * Opens the lock file, takes an exclusive flock on it without waiting, and hands the open
 * descriptor to a PassLock that holds the lock until destroyed.
 */
#include "pass_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "automation/error.h"
#include "settings/text.h"

namespace intake {

std::optional<PassLock> PassLock::TryAcquire(const std::filesystem::path& file) {
  std::error_code ec;
  // A failure here goes unchecked because the open below then fails and raises.
  std::filesystem::create_directories(file.parent_path(), ec);
  // O_CLOEXEC keeps an exec'd child from inheriting the descriptor and so prolonging the lock.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw automation::Error(
        automation::kPermissionDenied,
        "cannot open the pass lock " + file.string() + ": " + std::strerror(errno),
        std::string(settings::kProgramName));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw automation::Error(automation::kPermissionDenied,
                            "cannot lock " + file.string() + ": " + std::strerror(err),
                            std::string(settings::kProgramName));
  }
  return PassLock(fd);
}

PassLock::~PassLock() {
  // A moved-from lock holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

}  // namespace intake
