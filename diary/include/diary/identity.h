// A fast 64-bit checksum of a file's bytes. It tells whether the diary file
// is still byte for byte the one this program saved last; it is no defence
// against someone who crafts a collision on purpose, and need not be.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace diary {

uint64_t Checksum64(std::string_view bytes);

// The same checksum over bytes that come in pieces: Final gives what
// Checksum64 gives for all of them at once.
class Checksum64Stream {
 public:
  void Update(std::string_view bytes);
  uint64_t Final() const;
  uint64_t size() const { return size_; }

 private:
  void Stripes(const unsigned char*& p, const unsigned char* end);
  uint64_t v_[4] = {0x9E3779B185EBCA87ull + 0xC2B2AE3D27D4EB4Full, 0xC2B2AE3D27D4EB4Full, 0,
                    0 - 0x9E3779B185EBCA87ull};  // the lanes' starting values
  uint64_t size_ = 0;
  unsigned char pending_[32] = {};  // the start of a stripe not yet complete
  size_t held_ = 0;
};

// Size and checksum of a file's whole content.
struct FileIdentity {
  uint64_t size = 0;
  uint64_t checksum = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(std::string_view bytes) { return {bytes.size(), Checksum64(bytes)}; }

}  // namespace diary

namespace diary {

// Which state of a file something was made from, without reading it whole:
// the file (device, inode), its size, its modification and change times to
// the nanosecond, and the checksum of its last bytes. An edit of the same
// size by another writer still moves the change time, which no one can set
// back; the checksum of the end catches a copy put back with old times.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t tailSize = 0;  // how many of the last bytes the checksum covers
  uint64_t tailChecksum = 0;
  bool operator==(const FileStamp&) const = default;
};

// The part of the end a stamp covers: enough for the last entry or two.
inline constexpr uint64_t kStampTail = 64 * 1024;

// The stamp of the open file `fd` (read with pread; the offset is left as
// it is), or nullopt when it cannot be read. Take it after a rename: the
// rename moves the change time.
std::optional<FileStamp> StampOf(int fd, uint64_t tailBytes = kStampTail);
// The same for a path (followed through links); nullopt for no file.
std::optional<FileStamp> StampOf(const std::filesystem::path& file,
                                 uint64_t tailBytes = kStampTail);

// The stamp of a file or a folder (whose times move when a name in it is
// added, removed or renamed) from one stat, without the checksum of its
// end (tailSize 0): for a check made at every request. nullopt for nothing
// there.
std::optional<FileStamp> StatStampOf(const std::filesystem::path& path);

// Whether a stamp taken now vouches for the file's bytes. The times a
// change gives a file come from a clock that moves in ticks: a second
// change within the tick of the first need not move them. A file changed
// within the last two ticks (whole seconds where the file system keeps no
// more) is to be checked by its bytes instead.
bool Settled(const FileStamp& stamp);

// One line of text for a state file, and back (nullopt if not one).
std::string FormatStamp(const FileStamp& stamp);
std::optional<FileStamp> ParseStamp(std::string_view text);

}  // namespace diary
