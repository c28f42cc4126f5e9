/*
 * Stores each message in a temporary file first and then gives it its final .eml name. A Saver
 * collects data through Append, empties its buffer in Finish, makes the file durable and closes it
 * in Flush, and names it in Rename. RecoverInterrupted completes the renames an earlier call left
 * undone, using the temporary names in the id record. Both draw names from a sequence number the
 * caller owns, and neither replaces an existing file. FolderLock holds the folder for one user at
 * a time.
 */
#include "mail_saver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "filesystem/fso.h"
#include "id_record.h"
#include "receive.h"

namespace basp21 {

namespace fs = std::filesystem;

namespace {

std::string FinalName(int sequence) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // Padding makes names from the same second sort by sequence: 7 ends in "-0007.eml". Four digits
  // are a minimum width, so 12345 is written whole.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%04d.eml", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sequence);
  return buf;
}

}  // namespace

std::vector<fs::path> RecoverInterrupted(const fs::path& folder, int& sequence) {
  // The id record lists the ids in the order the messages came; their names
  // are given in that order, so that they sort as the server sent them
  // (the folder lists files in no useful order, and their times may tie).
  std::vector<std::string> order;
  std::set<std::string> recorded;
  std::error_code ec;
  if (fs::exists(folder / kIdRecordName, ec)) {
    std::istringstream in(filesystem::ReadWholeFile(folder / kIdRecordName));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = Fields(line);
      // Shorter lines name no temporary file. A name that occurs twice keeps its first place in
      // the order.
      if (f.size() > 2 && !f[2].empty() && recorded.insert(f[2]).second) order.push_back(f[2]);
    }
  }
  std::map<std::string, fs::path> left;  // by the name as recorded
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(".basp21-", 0) != 0 || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    // No id was recorded for this file, so it is removed rather than recovered. A Saver still
    // filling such a file would lose it, so recovery must come before new Savers in the folder.
    if (!recorded.count(Escape(name))) {
      unlink(it->path().c_str());
      continue;
    }
    left.emplace(Escape(name), it->path());
  }
  std::vector<fs::path> recovered;
  for (const auto& recordedName : order) {
    auto file = left.find(recordedName);
    // The record can outlive the temporary file, for instance when the file already has its final
    // name.
    if (file == left.end()) continue;
    for (;;) {
      fs::path target = folder / FinalName(++sequence);
      if (::syscall(SYS_renameat2, AT_FDCWD, file->second.c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0) {
        recovered.push_back(target);
        break;
      }
      if (errno != EEXIST) break;  // left for the next call
    }
  }
  if (!recovered.empty()) filesystem::SyncPath(folder);
  return recovered;
}

Saver::Saver(const fs::path& folder, long long maxBytes) : folder_(folder), maxBytes_(maxBytes) {
  std::string pattern = (folder / ".basp21-XXXXXX.tmp").string();
  // mkostemps fills in the X's within the string itself; 4 is the length of ".tmp".
  // RecoverInterrupted looks for this same prefix and suffix.
  fd_ = mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd_ < 0)
    throw SaveError("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  temp_ = pattern;
  buffer_.reserve(kBufferBytes);
}

Saver::~Saver() {
  if (fd_ >= 0) close(fd_);
  if (!renamed_ && !kept_) unlink(temp_.c_str());
}

bool Saver::Append(const char* p, size_t n) {
  size_ += static_cast<long long>(n);
  // Going over the limit still returns true; tooLarge_ carries the news. With a limit of 1000, 900
  // bytes and then 200 make 1100: the buffer is freed, and later data is counted but dropped.
  // Exactly 1000 is accepted.
  if (size_ > maxBytes_) {
    if (!tooLarge_) std::string().swap(buffer_);
    tooLarge_ = true;
    return true;
  }
  buffer_.append(p, n);
  return buffer_.size() < kBufferBytes || WriteOut();
}

bool Saver::Finish() {
  if (!WriteOut()) return false;
  std::string().swap(buffer_);  // the batch waits without its buffers
  // Starts writing the file's pages to disk without waiting, which leaves Flush less to wait for.
  // The result is ignored because fdatasync in Flush decides success.
  sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool Saver::Flush() {
  bool ok = fdatasync(fd_) == 0;
  if (!ok) error_ = errno;
  if (close(fd_) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  // Cleared even when close failed, so that the destructor doesn't close a number that may by then
  // belong to another file.
  fd_ = -1;
  return ok;
}

fs::path Saver::Rename(int& sequence) {
  for (;;) {
    fs::path target = folder_ / FinalName(++sequence);
    // RENAME_NOREPLACE makes a taken name fail with EEXIST, and the loop tries the next number.
    // Checking first and renaming after would leave a gap between the two.
    if (::syscall(SYS_renameat2, AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(),
                  RENAME_NOREPLACE) == 0) {
      renamed_ = true;
      return target;
    }
    if (errno != EEXIST)
      throw SaveError("cannot rename " + temp_.string() + ": " + std::strerror(errno));
  }
}

bool Saver::WriteOut() {
  const char* p = buffer_.data();
  size_t n = buffer_.size();
  while (n > 0) {
    // write may take only part of the data, so the loop continues from where it stopped. After a
    // failure the buffer still holds everything, including bytes already written.
    ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  buffer_.clear();
  return true;
}

FolderLock::FolderLock(const fs::path& folder) {
  fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // LOCK_NB fails at once instead of waiting when another holder has the folder, leaving locked_
  // false. Closing the descriptor releases the lock.
  locked_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace basp21
