// A fast 64-bit checksum of a file's bytes. It tells whether the diary file
// is still byte for byte the one this program saved last; it is no defence
// against someone who crafts a collision on purpose, and need not be.
#pragma once

#include <cstdint>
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
