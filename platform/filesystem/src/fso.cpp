#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "automation/create.h"
#include "filesystem/fso.h"

namespace filesystem {
namespace {

namespace fs = std::filesystem;
using automation::Error;
using automation::Variant;

[[noreturn]] void Raise(int32_t code, const std::string& what, const fs::path& path) {
  throw Error(code, what + ": " + path.string(), "Scripting.FileSystemObject");
}

[[noreturn]] void RaiseErrno(const std::string& what, const fs::path& path, int err) {
  int32_t code = automation::kPermissionDenied;
  if (err == ENOENT) code = automation::kFileNotFound;
  if (err == EEXIST) code = automation::kFileExists;
  throw Error(code, what + ": " + path.string() + ": " + std::strerror(err),
              "Scripting.FileSystemObject");
}

void WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseErrno("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string TempName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return "." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter++) + "." + std::to_string(rd() & 0xffff);
}

// A text file opened for reading or writing.
class TextStream : public automation::Dispatch {
 public:
  TextStream(fs::path path, bool writing) : path_(std::move(path)), writing_(writing) {
    if (writing_) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) RaiseErrno("cannot create the file", path_, errno);
    } else {
      std::error_code ec;
      if (!fs::is_regular_file(path_, ec))
        Raise(automation::kFileNotFound, "File not found", path_);
      content_ = ReadWholeFile(path_);
    }
    Method("ReadAll", [this](const Args&) {
      if (writing_) Raise(automation::kInvalidArgument, "Bad file mode", path_);
      return Variant(std::exchange(content_, {}));
    });
    Method("Write", [this](const Args& a) {
      if (!writing_ || fd_ < 0) Raise(automation::kInvalidArgument, "Bad file mode", path_);
      WriteAll(fd_, a.Text(0), path_);
      return Variant();
    });
    Method("Close", [this](const Args&) {
      CloseFile();
      return Variant();
    });
  }
  ~TextStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string TypeName() const override { return "ITextStream"; }

 private:
  void CloseFile() {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) RaiseErrno("cannot close", path_, errno);
  }
  fs::path path_;
  bool writing_;
  int fd_ = -1;
  std::string content_;
};

class FileSystemObject : public automation::Dispatch {
 public:
  FileSystemObject() {
    Method("FolderExists", [](const Args& a) {
      std::error_code ec;
      auto p = a.Text(0);
      return Variant(!p.empty() && fs::is_directory(p, ec));
    });
    Method("FileExists", [](const Args& a) {
      std::error_code ec;
      auto p = a.Text(0);
      return Variant(!p.empty() && fs::is_regular_file(p, ec));
    });
    Method("MoveFile", [](const Args& a) {
      MoveFileNoReplace(a.Text(0), a.Text(1));
      return Variant();
    });
    Method("DeleteFile", [](const Args& a) {
      fs::path p = a.Text(0);
      std::error_code ec;
      if (!fs::is_regular_file(p, ec)) Raise(automation::kFileNotFound, "File not found", p);
      // The force flag deletes read-only files too; on this platform deleting
      // depends on the folder's rights alone, so there is nothing more to do.
      if (::unlink(p.c_str()) != 0) RaiseErrno("cannot delete the file", p, errno);
      return Variant();
    });
    Method("OpenTextFile", [](const Args& a) {
      // Only reading is offered (iomode 1, the default).
      if (a.Has(1) && a[1].ToInt32() != 1)
        Raise(automation::kInvalidArgument, "OpenTextFile: only reading is supported", a.Text(0));
      return Variant(automation::ObjectPtr(std::make_shared<TextStream>(a.Text(0), false)));
    });
    Method("CreateTextFile", [](const Args& a) {
      fs::path p = a.Text(0);
      bool overwrite = a.Has(1) ? a[1].ToBool() : true;
      std::error_code ec;
      if (!overwrite && fs::exists(p, ec)) Raise(automation::kFileExists, "File already exists", p);
      return Variant(automation::ObjectPtr(std::make_shared<TextStream>(p, true)));
    });
    Method("CreateFolder", [](const Args& a) {
      fs::path p = a.Text(0);
      if (::mkdir(p.c_str(), 0755) != 0) RaiseErrno("cannot create the folder", p, errno);
      return Variant(p.string());
    });
    Method("GetFileName",
           [](const Args& a) { return Variant(fs::path(a.Text(0)).filename().string()); });
  }
  std::string TypeName() const override { return "IFileSystem3"; }
};

[[maybe_unused]] const bool kRegistered = [] {
  automation::RegisterSystemClass("Scripting.FileSystemObject",
                                  [] { return NewFileSystemObject(); });
  return true;
}();

}  // namespace

automation::ObjectPtr NewFileSystemObject() { return std::make_shared<FileSystemObject>(); }

std::string ReadWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseErrno("cannot open the file", path, errno);
  std::string out;
  // Room for the whole file at once: growing by doubling would copy a large
  // file (a mail with pictures, the diary) several times over.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      RaiseErrno("cannot read the file", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void CloseInBackground(int fd) {
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // no thread to be had: the caller waits after all
  }
}

void SyncPath(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseErrno("cannot open for flushing", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) RaiseErrno("cannot flush to disk", path, err);
}

namespace {

// The file a path finally names: a link (or a chain of them) is followed to
// its target, which need not exist yet. The link itself is never replaced.
fs::path FinalTarget(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == 40) RaiseErrno("cannot follow the link", path, ELOOP);
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) RaiseErrno("cannot follow the link", p, ec.value());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
}

// Gives the new file what the old one had: its owner and group where this
// account may set them (a member of a group may give a file that group),
// then its mode, which a change of owner would have cleared of set-id bits.
void KeepOwnerGroupAndMode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0)
    (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  ::fchmod(fd, old.st_mode & 07777);
}

// The process's file creation mask, read without changing it (umask(2)
// can only set it, and setting it races with other threads).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

}  // namespace

void RemoveStaleTemporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".tmp.";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* rest = nullptr;
    long pid = std::strtol(name.c_str() + prefix.size(), &rest, 10);
    if (pid <= 0 || *rest != '.' || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // still running
    ::unlink(it->path().c_str());
  }
}

AtomicFileWriter::AtomicFileWriter(const fs::path& path) : target_(FinalTarget(path)) {
  folder_ = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  RemoveStaleTemporaries(target_);
  temp_ = folder_ / TempName(target_);
  // Only this account may read the temporary file until it has the rights
  // of the file it replaces. Open for reading too, for Duplicate.
  fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) RaiseErrno("cannot create a temporary file", temp_, errno);
  struct stat old {};
  if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    KeepOwnerGroupAndMode(fd_, old);
  } else {
    ::fchmod(fd_, 0644 & ~CurrentUmask());
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFileWriter::Write(std::string_view bytes) {
  // A large file is handed on to the disk while the rest is still being
  // written, so that the flush in Commit waits for the last piece only. The
  // flush stays what makes the file durable; this only starts it early.
  constexpr uint64_t kPiece = 4 << 20;
  while (!bytes.empty()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kPiece));
    WriteAll(fd_, bytes.substr(0, n), temp_);
    bytes.remove_prefix(n);
    written_ += n;
    if (written_ - handedOn_ >= kPiece) {
      ::sync_file_range(fd_, static_cast<off_t>(handedOn_),
                        static_cast<off_t>(written_ - handedOn_), SYNC_FILE_RANGE_WRITE);
      handedOn_ = written_;
    }
  }
}

void AtomicFileWriter::CopyFrom(int from, uint64_t offset, uint64_t length) {
  auto cut = [&] { RaiseErrno("cannot copy into", temp_, ENODATA); };
  // A clone shares whole blocks: the aligned part goes so when the file
  // system can, the rest is copied.
  struct stat st {};
  if (length > 0 && ::fstat(from, &st) == 0 && st.st_blksize > 0) {
    const uint64_t block = static_cast<uint64_t>(st.st_blksize);
    const uint64_t aligned = length / block * block;
    if (aligned > 0 && offset % block == 0 && written_ % block == 0) {
      struct file_clone_range range {};
      range.src_fd = from;
      range.src_offset = offset;
      range.src_length = aligned;
      range.dest_offset = written_;
      if (::ioctl(fd_, FICLONERANGE, &range) == 0) {
        if (::lseek(fd_, static_cast<off_t>(written_ + aligned), SEEK_SET) < 0)
          RaiseErrno("cannot copy into", temp_, errno);
        offset += aligned, length -= aligned, written_ += aligned;
        handedOn_ = written_;  // shared blocks: nothing of them to write out
      }
    }
  }
  bool kernel = true;
  while (length > 0 && kernel) {
    loff_t in = static_cast<loff_t>(offset);
    const ssize_t n = ::copy_file_range(from, &in, fd_, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
      kernel = false;
      break;
    }
    if (n < 0) RaiseErrno("cannot copy into", temp_, errno);
    if (n == 0) cut();
    offset += static_cast<uint64_t>(n), length -= static_cast<uint64_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)), '\0');
  while (length > 0) {
    const ssize_t n =
        ::pread(from, buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())),
                static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseErrno("cannot copy into", temp_, errno);
    if (n == 0) cut();
    Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n), length -= static_cast<uint64_t>(n);
  }
}

int AtomicFileWriter::Duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) RaiseErrno("cannot duplicate the descriptor of", temp_, errno);
  return fd;
}

void AtomicFileWriter::Commit(bool flush) {
  if (flush && ::fsync(fd_) != 0) RaiseErrno("cannot flush to disk", temp_, errno);
  if (::close(std::exchange(fd_, -1)) != 0) RaiseErrno("cannot close", temp_, errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) RaiseErrno("cannot replace", target_, errno);
  committed_ = true;
  if (flush) SyncPath(folder_);
}

void WriteFileAtomically(const fs::path& path, std::string_view bytes, bool flush) {
  AtomicFileWriter file(path);
  file.Write(bytes);
  file.Commit(flush);
}

void MoveFileNoReplace(const fs::path& from, const fs::path& to, bool flushFolder) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) Raise(automation::kFileNotFound, "File not found", from);
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    if (flushFolder) SyncPath(folder);
    return;
  }
  int err = errno;
  if (err == EEXIST) Raise(automation::kFileExists, "File already exists", to);
  if (err != EXDEV && err != EINVAL && err != ENOSYS) RaiseErrno("cannot move the file", from, err);
  // Another file system: copy under a temporary name, flush, link into
  // place (which never replaces), then remove the source.
  fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  fs::path temp = folder / TempName(to);
  {
    std::string bytes = ReadWholeFile(from);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) RaiseErrno("cannot create a temporary file", temp, errno);
    try {
      WriteAll(fd, bytes, temp);
      if (::fsync(fd) != 0) RaiseErrno("cannot flush to disk", temp, errno);
    } catch (...) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw;
    }
    ::close(fd);
  }
  if (::link(temp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    if (e == EEXIST) Raise(automation::kFileExists, "File already exists", to);
    RaiseErrno("cannot move the file", to, e);
  }
  ::unlink(temp.c_str());
  if (flushFolder) SyncPath(folder);
  if (::unlink(from.c_str()) != 0) RaiseErrno("cannot remove the moved file", from, errno);
}

}  // namespace filesystem
