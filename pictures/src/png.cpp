// A PNG is a row of chunks. Kept as they are: the header, palette, picture
// data and end, the chunks that say how to render it (transparency, gamma,
// chromaticities, colour profile, sRGB and HDR intents, background, pixel
// size, significant bits, histogram, suggested palette), its time of last
// change and an animation's control and frames; of the text chunks, the
// title, description, copyright and creation time. The Exif block goes back
// as one eXIf chunk and the XMP packet as one iTXt chunk right after the
// header. Every other chunk goes, and whatever follows the end.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "rewrite.h"

namespace pictures::rewrite {
namespace {

using policy::Family;

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::array<std::string_view, 20> kRenderChunks = {
    "PLTE", "IDAT", "IEND", "tRNS", "cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP",
    "mDCv", "cLLi", "bKGD", "hIST", "pHYs", "sPLT", "tIME", "acTL", "fcTL", "fdAT"};

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void PutBe32(std::string& s, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string Chunk(std::string_view type, const std::string& body) {
  std::string s;
  PutBe32(s, static_cast<std::uint32_t>(body.size()));
  s.append(type);
  s.append(body);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  PutBe32(s, static_cast<std::uint32_t>(crc));
  return s;
}

}  // namespace

std::string Png(const std::uint8_t* d, std::size_t n, Metadata& m, files::Plan& plan,
                std::string& note) {
  if (n < kSignature.size() || std::memcmp(d, kSignature.data(), kSignature.size()) != 0)
    return "it does not start as a PNG";
  plan.Keep(d, kSignature.size());
  std::size_t at = kSignature.size();
  bool sawData = false, sawExif = false, sawXmp = false;
  for (bool first = true;; first = false) {
    if (at == n) {
      if (!sawData) return "it ends within its header";
      note = "the picture data ends early; kept as received";
      break;
    }
    if (n - at < 12 || Be32(d + at) > n - at - 12) {
      if (!sawData) return "it ends within its header";
      plan.Keep(d + at, n - at);
      note = "the picture data ends early; kept as received";
      break;
    }
    const std::size_t length = Be32(d + at), end = at + 12 + length;
    const std::string_view type(reinterpret_cast<const char*>(d + at + 4), 4);
    const std::uint8_t* body = d + at + 8;
    if (first) {
      if (type != "IHDR") return "it is broken: it does not start with its header";
      plan.Keep(d + at, end - at);
      if (std::string exif = m.ExifBlob(); !exif.empty()) plan.Add(Chunk("eXIf", exif));
      if (std::string xmp = m.XmpPacket(); !xmp.empty())
        plan.Add(Chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp));
      at = end;
      continue;
    }
    if (type == "IDAT" || type == "fdAT") sawData = true;
    if (std::find(kRenderChunks.begin(), kRenderChunks.end(), type) != kRenderChunks.end()) {
      plan.Keep(d + at, end - at);
    } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(body, 0, length));
      const std::string_view keyword(reinterpret_cast<const char*>(body),
                                     nul ? static_cast<std::size_t>(nul - body) : length);
      // exiv2 read the XMP and the Exif and IPTC that other programs keep in
      // text chunks ("Raw profile type exif"); the first XMP packet and the
      // first eXIf are written anew, a second of either went unread.
      if (type == "iTXt" && keyword == "XML:com.adobe.xmp" && !sawXmp) {
        sawXmp = true;
      } else if (keyword.rfind("Raw profile type ", 0) == 0) {
        if (keyword != "Raw profile type exif" && keyword != "Raw profile type APP1" &&
            keyword != "Raw profile type iptc" && keyword != "Raw profile type xmp")
          m.removed.Note(Family::kOther);
        else if (keyword == "Raw profile type iptc" && !m.iptc.empty())
          m.removed.Note(Family::kOther);  // IPTC has no place in a PNG of ours
      } else if (policy::KeepPngText(keyword)) {
        plan.Keep(d + at, end - at);
      } else {
        m.removed.Note(keyword == "Author" ? Family::kOwners : Family::kOther);
      }
    } else if (type == "eXIf" && !sawExif) {
      sawExif = true;
    } else {
      m.removed.Note(Family::kOther);
    }
    at = end;
    if (type == "IEND") {
      if (at < n) m.removed.Note(Family::kOther);
      break;
    }
  }
  return {};
}

}  // namespace pictures::rewrite
