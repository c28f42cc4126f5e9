// A fast 64-bit checksum of a file's bytes. It tells whether the diary file
// is still byte for byte the one this program saved last; it is no defence
// against someone who crafts a collision on purpose, and need not be.
#pragma once

#include <cstdint>
#include <string_view>

namespace diary {

uint64_t Checksum64(std::string_view bytes);

// Size and checksum of a file's whole content.
struct FileIdentity {
  uint64_t size = 0;
  uint64_t checksum = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(std::string_view bytes) { return {bytes.size(), Checksum64(bytes)}; }

}  // namespace diary
