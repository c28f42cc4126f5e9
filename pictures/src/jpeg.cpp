// A JPEG is a row of marker segments, then the coded picture. Kept as they
// are: the tables, frame and scan headers, the coded data, restart markers,
// comments, a JFIF header (without its thumbnail), the colour profile and
// Adobe's colour-transform segment. The Exif, XMP and IPTC blocks are written
// anew after the JFIF header. Everything else goes: other application
// segments (a maker's, a multi-picture index, FlashPix previews, extended
// XMP) and whatever follows the end of the picture (the previews and the
// video some phones append).
#include <cstring>
#include <string_view>

#include "rewrite.h"

namespace pictures::rewrite {
namespace {

using policy::Family;

constexpr std::uint8_t kSOS = 0xDA, kEOI = 0xD9, kSOI = 0xD8, kAPP0 = 0xE0, kAPP1 = 0xE1,
                       kAPP2 = 0xE2, kAPP13 = 0xED, kAPP14 = 0xEE, kAPP15 = 0xEF;
constexpr std::string_view kExifId("Exif\0\0", 6), kXmpId("http://ns.adobe.com/xap/1.0/\0", 29),
    kPhotoshopId("Photoshop 3.0\0", 14), kIccId("ICC_PROFILE\0", 12), kJfifId("JFIF\0", 5),
    kAdobeId("Adobe", 5), kMpfId("MPF\0", 4), kFpxrId("FPXR\0", 5);
constexpr std::size_t kMaxPayload = 65533;

bool Starts(const std::uint8_t* p, std::size_t n, std::string_view id) {
  return n >= id.size() && std::memcmp(p, id.data(), id.size()) == 0;
}

std::string Segment(std::uint8_t code, std::string_view id, const std::string& body) {
  const std::size_t length = 2 + id.size() + body.size();
  std::string s = {'\xFF', static_cast<char>(code), static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xFF)};
  s.append(id);
  s.append(body);
  return s;
}

// The end of the coded data that starts at `at`: the first marker that is
// neither a stuffed 0xFF nor a restart marker.
std::size_t EndOfScan(const std::uint8_t* d, std::size_t n, std::size_t at) {
  for (;;) {
    const void* ff = std::memchr(d + at, 0xFF, n - at);
    if (!ff) return n;
    std::size_t i = static_cast<const std::uint8_t*>(ff) - d, j = i + 1;
    while (j < n && d[j] == 0xFF) ++j;
    if (j >= n) return n;
    if (d[j] != 0x00 && (d[j] < 0xD0 || d[j] > 0xD7)) return i;
    at = j + 1;
  }
}

// Resources of Photoshop's block that hold pictures or copies of other
// blocks.
void NotePhotoshop(const std::uint8_t* p, std::size_t n, policy::Removed& removed) {
  const Exiv2::byte* record = nullptr;
  uint32_t header = 0, size = 0;
  for (uint16_t tag : {uint16_t{0x0409}, uint16_t{0x040C}})
    if (Exiv2::Photoshop::locateIrb(p, static_cast<long>(n), tag, &record, &header, &size) == 0)
      removed.Note(Family::kThumbnails);
  for (uint16_t tag : {uint16_t{0x0422}, uint16_t{0x0424}})
    if (Exiv2::Photoshop::locateIrb(p, static_cast<long>(n), tag, &record, &header, &size) == 0)
      removed.Note(Family::kOther);
}

}  // namespace

std::string Jpeg(const std::uint8_t* d, std::size_t n, Metadata& m, files::Plan& plan,
                 std::string& note) {
  if (n < 4 || d[0] != 0xFF || d[1] != kSOI) return "it does not start as a JPEG";
  plan.Keep(d, 2);
  bool blocksWritten = false, sawScan = false, first = true, sawExif = false, sawXmp = false;
  auto writeBlocks = [&]() -> std::string {
    if (blocksWritten) return {};
    blocksWritten = true;
    if (std::string exif = m.ExifBlob(); !exif.empty()) {
      if (exif.size() + kExifId.size() > kMaxPayload) return "its Exif block is too large to keep";
      plan.Add(Segment(kAPP1, kExifId, exif));
    }
    if (std::string xmp = m.XmpPacket(); !xmp.empty()) {
      if (xmp.size() + kXmpId.size() > kMaxPayload) return "its XMP block is too large to keep";
      plan.Add(Segment(kAPP1, kXmpId, xmp));
    }
    if (!m.iptc.empty()) {
      Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, m.iptc);
      if (irb.size_ > 0) {
        if (static_cast<std::size_t>(irb.size_) + kPhotoshopId.size() > kMaxPayload)
          return "its IPTC block is too large to keep";
        plan.Add(Segment(kAPP13, kPhotoshopId,
                         std::string(reinterpret_cast<const char*>(irb.pData_), irb.size_)));
      }
    }
    return {};
  };

  std::size_t at = 2;
  for (;;) {
    std::size_t mk = at;
    while (mk < n && d[mk] == 0xFF) ++mk;
    if (mk >= n) {
      if (!sawScan) return "it ends within its header";
      note = "the picture data ends early; kept as received";
      break;
    }
    if (mk == at) return "it is broken: a segment does not start with a marker";
    const std::uint8_t code = d[mk];
    const std::size_t start = mk - 1;
    if (code == kEOI) {
      if (std::string e = writeBlocks(); !e.empty()) return e;
      plan.Keep(d + start, 2);
      if (mk + 1 < n) m.removed.Note(Family::kThumbnails);
      break;
    }
    if (code == kSOI) return "it is broken: it starts a second time";
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) {
      plan.Keep(d + start, 2);
      at = mk + 1;
      continue;
    }
    if (mk + 2 >= n || ((d[mk + 1] << 8) | d[mk + 2]) < 2 ||
        mk + 1 + ((d[mk + 1] << 8) | d[mk + 2]) > n) {
      if (!sawScan) return "it ends within its header";
      plan.Keep(d + start, n - start);
      note = "the picture data ends early; kept as received";
      break;
    }
    const std::size_t length = (d[mk + 1] << 8) | d[mk + 2], end = mk + 1 + length;
    const std::uint8_t* body = d + mk + 3;
    const std::size_t bodySize = length - 2;
    const bool wasFirst = first;
    first = false;
    if (code >= kAPP0 && code <= kAPP15) {
      if (code == kAPP0 && wasFirst && Starts(body, bodySize, kJfifId) && bodySize >= 14) {
        if (body[12] == 0 && body[13] == 0 && bodySize == 14) {
          plan.Keep(d + start, end - start);
        } else {
          // A JFIF header's own thumbnail goes; the header stays.
          std::string jfif(reinterpret_cast<const char*>(body), 12);
          plan.Add(Segment(kAPP0, std::string_view(jfif), std::string("\0\0", 2)));
          m.removed.Note(Family::kThumbnails);
        }
      } else if (code == kAPP2 && Starts(body, bodySize, kIccId)) {
        if (std::string e = writeBlocks(); !e.empty()) return e;
        plan.Keep(d + start, end - start);
      } else if (code == kAPP14 && Starts(body, bodySize, kAdobeId)) {
        if (std::string e = writeBlocks(); !e.empty()) return e;
        plan.Keep(d + start, end - start);
      } else if (code == kAPP1 && Starts(body, bodySize, kExifId) && !sawExif && !sawScan) {
        sawExif = true;  // exiv2 read this one; it is written anew
      } else if (code == kAPP1 && Starts(body, bodySize, kXmpId) && !sawXmp && !sawScan) {
        sawXmp = true;
      } else if (code == kAPP13 && Starts(body, bodySize, kPhotoshopId) && !sawScan) {
        // exiv2 read the IPTC of every Photoshop segment; only that is kept.
        NotePhotoshop(body + kPhotoshopId.size(), bodySize - kPhotoshopId.size(), m.removed);
      } else {
        const bool preview = (code == kAPP2 && (Starts(body, bodySize, kMpfId) ||
                                                Starts(body, bodySize, kFpxrId))) ||
                             code == kAPP0;
        m.removed.Note(preview ? Family::kThumbnails : Family::kOther);
      }
      at = end;
      continue;
    }
    if (std::string e = writeBlocks(); !e.empty()) return e;
    plan.Keep(d + start, end - start);
    at = end;
    if (code == kSOS) {
      sawScan = true;
      at = EndOfScan(d, n, end);
      plan.Keep(d + end, at - end);
    }
  }
  return {};
}

}  // namespace pictures::rewrite
