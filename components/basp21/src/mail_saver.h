// The folder side of RcvMail: a message saved under a temporary name and
// renamed into place, what a call cut short left put in place, and the
// lock that keeps a second receive out of the folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace basp21 {

// A call killed after a batch's ids were recorded but before its files
// were renamed left complete, flushed messages under their temporary names;
// the server still has them, but the id record will have them deleted there.
// They are put in place now. Any other temporary file is a message whose
// id was never recorded: the server sends it again, so it goes. A
// recorded temporary file is never removed otherwise: its id alone,
// without it, means that the message was put in place.
std::vector<std::filesystem::path> RecoverInterrupted(const std::filesystem::path& folder,
                                                      int& sequence);

// One message on its way to disk: written under a temporary name (in
// large writes: libcurl hands the body over line by line), flushed with the
// rest of its batch, then renamed to its final name, which nothing else
// has or will get. Failures to create or rename throw SaveError.
class Saver {
 public:
  Saver(const std::filesystem::path& folder, long long maxBytes);
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Past the limit, the rest is only counted: the message is not kept.
  bool Append(const char* p, size_t n);

  // All bytes written, and their way to the disk started, so that the
  // flush of the batch finds them mostly there.
  bool Finish();

  // The bytes on the disk, and the file closed.
  bool Flush();

  int error() const { return error_; }
  long long size() const { return size_; }
  bool tooLarge() const { return tooLarge_; }
  // Flushed and recorded but not renamed: the file stays under its
  // temporary name for the next call to put in place.
  void Keep() { kept_ = true; }
  const std::filesystem::path& temp() const { return temp_; }

  // Renames the flushed file to the next free final name, never replacing
  // one. The folder still has to be flushed.
  std::filesystem::path Rename(int& sequence);

 private:
  static constexpr size_t kBufferBytes = 1 << 20;

  bool WriteOut();

  const std::filesystem::path& folder_;
  const long long maxBytes_;
  std::filesystem::path temp_;
  std::string buffer_;
  int fd_ = -1;
  int error_ = 0;
  long long size_ = 0;
  bool renamed_ = false;
  bool kept_ = false;
  bool tooLarge_ = false;
};

// An exclusive hold on the folder for one call, given up when it ends.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace basp21
