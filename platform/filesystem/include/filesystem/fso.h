// "Scripting.FileSystemObject" and the file operations every side shares.
//
// Members: FolderExists, FileExists, MoveFile, DeleteFile (with the force
// flag), OpenTextFile with ReadAll and Close, CreateTextFile with Write and
// Close, CreateFolder, GetFileName. Texts pass through as bytes: the system
// code page of this platform is UTF-8, and a file in another encoding reads
// and writes back unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "automation/object.h"

namespace filesystem {

automation::ObjectPtr NewFileSystemObject();

// Writes the bytes to a temporary file beside `path`, flushes it to disk,
// renames it over `path` and flushes the folder: readers find the old file
// or the new one, never a part. Raises automation::Error on failure and
// leaves the old file as it was.
//
// When `path` is a symlink, the file it finally names is replaced (the
// temporary file goes beside that file) and the link stays. The new file
// keeps the old one's owner and group where this account may set them, and
// its mode; a file that did not exist is made 0644 less the umask.
//
// `flush` false leaves the flushes out, for a file that need not outlive a
// crash (a shortcut that checks itself): after one it may be the old file,
// the new one or empty, never a part of the new.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         bool flush = true);

// The same for a file written in pieces: the pieces go to the temporary
// file, and Commit flushes it and puts it in place. A writer that is
// destroyed without Commit (a failure on the way) removes its temporary
// file and leaves the old file as it was.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  void Write(std::string_view bytes);
  // Appends `length` bytes of the open file `from`, read from `offset`,
  // copied by the kernel: shared blocks (a clone) where the file system
  // offers them, else copy_file_range, else read and write here. Raises
  // when `from` ends before them.
  void CopyFrom(int from, uint64_t offset, uint64_t length);
  // A second descriptor of the file being written, open for reading too
  // (the caller closes it): after Commit it names the file put in place,
  // for reading its state.
  int Duplicate() const;
  void Commit(bool flush = true);

 private:
  std::filesystem::path target_, folder_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  uint64_t written_ = 0;   // bytes written so far
  uint64_t handedOn_ = 0;  // of those, the bytes whose writing out has been started
};

// A writer killed between creating its temporary file and the rename leaves
// that file (".<name>.tmp.<pid>.…" beside `path`) behind. This removes the
// ones whose process is gone; a live writer's file, and every other name,
// are left alone. AtomicFileWriter calls it before it writes; a caller that
// must clear them before it reads `path` calls it itself.
void RemoveStaleTemporaries(const std::filesystem::path& path);

// Moves a file without ever replacing an existing target (rename where it
// can, else copy, flush and unlink). Raises kFileExists when the target
// exists, kFileNotFound when the source does not. The target's folder is
// flushed, unless `flushFolder` is false: a caller that moves many files
// flushes the folders once, with SyncPath, before it relies on the moves.
void MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool flushFolder = true);

// Flushes a file or folder to disk; raises on failure.
void SyncPath(const std::filesystem::path& path);

// Closes `fd` on a thread of its own. The last close of a large file that
// has been replaced frees its pages and blocks, tens of milliseconds that
// the caller need not wait for.
void CloseInBackground(int fd);

std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace filesystem
