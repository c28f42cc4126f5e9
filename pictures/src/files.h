// The file side of the pictures: a picture opened without following a
// symbolic link and mapped, the temporary beside it that replaces it, and the
// lock that keeps the removal of leftovers off a temporary still written.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pictures::files {

// The largest file that is rewritten or sized; a bigger one is refused.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;

// A regular file, opened read-only with O_NOFOLLOW and mapped (pages are
// read when touched, so a large file that is not a picture costs nothing). `error` is set
// (and `data` null) when it is not one or cannot be read.
class Mapped {
 public:
  explicit Mapped(const std::filesystem::path& path);
  ~Mapped();
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const struct stat& status() const { return status_; }
  int fd() const { return fd_; }
  // A path through which a library reads this very file, whatever the name
  // now points to.
  std::string FdPath() const;
  // Lets the file go now, unmapped and closed on a thread of its own: once
  // it has been replaced, that frees its pages and blocks, milliseconds the
  // caller need not wait for.
  void ReleaseInBackground();
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  struct stat status_ {};
  std::string error_;
};

// The temporaries of this module start with this, so that RemoveLeftovers
// knows them.
inline constexpr std::string_view kTempPrefix = ".quillpost3-pictures-";

// A shared (or, for the removal of leftovers, exclusive) lock on a folder,
// held while a temporary in it is written.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, bool exclusive);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A new file beside `target`, readable by its owner only until it is
// committed: renamed over `target` with `mode` after a flush of its bytes.
// Removed when not committed.
class Temp {
 public:
  explicit Temp(const std::filesystem::path& target);
  ~Temp();
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;

  bool ok() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  bool Write(const void* bytes, std::size_t size);
  // Copies `size` bytes of `fd` from `offset` in the kernel when they lie
  // at the same place within a block as where they go (a file system that
  // shares blocks then shares them, at no cost); else through Write, which
  // costs less than the kernel's copy of pieces that straddle pages.
  bool CopyFrom(int fd, off_t offset, const void* bytes, std::size_t size);
  // `flushFolder`: the rename is flushed too. A caller that renames several
  // files in one folder flushes it once after the last (SyncFolder), and one
  // whose lost rename only leaves the file as it was need not.
  bool Commit(mode_t mode, bool flushFolder = true);

 private:
  std::filesystem::path target_, path_;
  int fd_ = -1;
  off_t written_ = 0;
  bool committed_ = false;
  std::string error_;
};

// What a rewrite writes: pieces of the original, kept where they are in it,
// and new bytes between them.
class Plan {
 public:
  void Keep(const std::uint8_t* from, std::size_t size);
  void Add(std::string bytes);
  // The pieces of `original` are copied from its file.
  bool WriteTo(Temp& temp, const Mapped& original) const;

 private:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
    bool kept;  // a piece of the original
  };
  std::vector<Piece> pieces_;
  std::deque<std::string> owned_;
};

// Writes `bytes` as `target` through a Temp; the error, or empty.
std::string WriteAtomically(const std::filesystem::path& target, std::string_view bytes,
                            mode_t mode, bool flushFolder = true);

// Flushes a folder's entries to disk; the error, or empty.
std::string SyncFolder(const std::filesystem::path& folder);

std::string ErrnoText(int err);

}  // namespace pictures::files
