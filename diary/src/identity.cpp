/*
 * Computes a 64-bit checksum over bytes that may arrive in pieces of any size. Update feeds whole
 * 32-byte stripes to four lanes and holds back the rest, and Final folds lanes, total length and
 * held bytes into one value. The month index stores such sums in its files, so a change to the
 * arithmetic makes existing ones fail their check.
 */
#include "diary/identity.h"

#include <algorithm>
#include <cstring>

namespace diary {
namespace {

// Four independent lanes of multiply-rotate over 8-byte words keep the CPU's
// multipliers busy; a 52 MB diary is checked in a few milliseconds.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// memcpy allows unaligned addresses; the word is read in the machine's own byte order.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = Rotl(acc, 31);
  return acc * kP1;
}
inline uint64_t Merge(uint64_t acc, uint64_t lane) {
  acc ^= Round(0, lane);
  return acc * kP1 + kP4;
}

}  // namespace

// Moves the caller's pointer past the stripes used, leaving fewer than 32 bytes.
void Checksum64Stream::Stripes(const unsigned char*& p, const unsigned char* end) {
  while (end - p >= 32) {
    v_[0] = Round(v_[0], Load64(p));
    v_[1] = Round(v_[1], Load64(p + 8));
    v_[2] = Round(v_[2], Load64(p + 16));
    v_[3] = Round(v_[3], Load64(p + 24));
    p += 32;
  }
}

void Checksum64Stream::Update(std::string_view bytes) {
  // An empty view may hold no pointer at all, which memcpy must not be given.
  if (bytes.empty()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  size_ += bytes.size();
  if (held_ > 0) {
    // With 20 bytes held and 50 arriving, 12 complete a stripe, 32 go straight through and 6 are
    // held.
    const size_t take = std::min<size_t>(32 - held_, static_cast<size_t>(end - p));
    std::memcpy(pending_ + held_, p, take);
    held_ += take;
    p += take;
    if (held_ < 32) return;
    const unsigned char* h = pending_;
    Stripes(h, pending_ + 32);
    held_ = 0;
  }
  Stripes(p, end);
  held_ = static_cast<size_t>(end - p);
  std::memcpy(pending_, p, held_);
}

// Changes no state, so more bytes may follow.
uint64_t Checksum64Stream::Final() const {
  uint64_t h;
  // Below 32 bytes no stripe has reached the lanes.
  if (size_ >= 32) {
    h = Rotl(v_[0], 1) + Rotl(v_[1], 7) + Rotl(v_[2], 12) + Rotl(v_[3], 18);
    for (uint64_t v : v_) h = Merge(h, v);
  } else {
    h = kP5;
  }
  h += size_;
  const unsigned char* p = pending_;
  const unsigned char* end = pending_ + held_;
  // 13 held bytes go in as one word and five single bytes.
  while (p + 8 <= end) {
    h ^= Round(0, Load64(p));
    h = Rotl(h, 27) * kP1 + kP4;
    p += 8;
  }
  while (p < end) {
    h ^= (*p) * kP5;
    h = Rotl(h, 11) * kP1;
    ++p;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

uint64_t Checksum64(std::string_view bytes) {
  Checksum64Stream sum;
  sum.Update(bytes);
  return sum.Final();
}

}  // namespace diary
