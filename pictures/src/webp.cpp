// A WebP is a RIFF file of chunks. Kept as they are: the extended header
// (with its flags set for what is written), the colour profile, an
// animation's header and frames, the alpha and the coded picture. The Exif
// and XMP blocks go back at the end, where the container puts them; every
// other chunk goes, and whatever follows the RIFF file.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "rewrite.h"

namespace pictures::rewrite {
namespace {

using policy::Family;

constexpr std::array<std::string_view, 6> kPictureChunks = {"VP8 ", "VP8L", "ALPH",
                                                            "ANIM", "ANMF", "ICCP"};
constexpr std::uint8_t kIccFlag = 0x20, kExifFlag = 0x08, kXmpFlag = 0x04;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::string Le32Text(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string Chunk(std::string_view type, const std::string& body) {
  std::string s(type);
  s += Le32Text(static_cast<std::uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}

}  // namespace

std::string Webp(const std::uint8_t* d, std::size_t n, Metadata& m, files::Plan& plan) {
  if (n < 20 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0)
    return "it does not start as a WebP";
  const std::size_t riffEnd = std::min<std::size_t>(n, 8 + static_cast<std::size_t>(Le32(d + 4)));
  if (riffEnd < n) m.removed.Note(Family::kOther);
  // The chunks to keep, and where the extended header's flags are.
  struct Span {
    std::size_t at, size;
  };
  std::vector<Span> kept;
  std::size_t flagsAt = 0;
  bool sawPicture = false, hasIcc = false;
  for (std::size_t at = 12; at < riffEnd;) {
    if (riffEnd - at < 8) return "it is broken: a chunk is cut short";
    const std::string_view type(reinterpret_cast<const char*>(d + at), 4);
    const std::size_t size = Le32(d + at + 4), padded = size + (size % 2);
    if (padded > riffEnd - at - 8) return "it is broken: a chunk is cut short";
    const std::size_t end = at + 8 + padded;
    if (type == "VP8X" && at == 12 && size >= 10) {
      flagsAt = at + 8;
      kept.push_back({at, end - at});
    } else if (std::find(kPictureChunks.begin(), kPictureChunks.end(), type) !=
               kPictureChunks.end()) {
      sawPicture |= type != "ICCP";
      hasIcc |= type == "ICCP";
      kept.push_back({at, end - at});
    } else if (type != "EXIF" && type != "XMP ") {
      m.removed.Note(Family::kOther);
    }
    at = end;
  }
  if (!sawPicture) return "it holds no picture";
  std::string exif, xmp;
  // A simple WebP (no extended header) has no place for metadata.
  if (flagsAt) {
    exif = m.ExifBlob();
    xmp = m.XmpPacket();
  }
  std::string tail;
  if (!exif.empty()) tail += Chunk("EXIF", exif);
  if (!xmp.empty()) tail += Chunk("XMP ", xmp);
  std::size_t riffSize = 4 + tail.size();
  for (const Span& s : kept) riffSize += s.size;
  if (riffSize > 0xFFFFFFF0u) return "it is too large";
  plan.Add("RIFF" + Le32Text(static_cast<std::uint32_t>(riffSize)) + "WEBP");
  for (const Span& s : kept) {
    if (s.at + 8 == flagsAt) {
      std::uint8_t flags = d[flagsAt] & ~(kIccFlag | kExifFlag | kXmpFlag);
      if (hasIcc) flags |= kIccFlag;
      if (!exif.empty()) flags |= kExifFlag;
      if (!xmp.empty()) flags |= kXmpFlag;
      plan.Keep(d + s.at, 8);
      plan.Add(std::string(1, static_cast<char>(flags)));
      plan.Keep(d + flagsAt + 1, s.size - 9);
    } else {
      plan.Keep(d + s.at, s.size);
    }
  }
  plan.Add(std::move(tail));
  return {};
}

}  // namespace pictures::rewrite
