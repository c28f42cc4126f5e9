/*
 * Copies an image's Exif, XMP and IPTC, filters them by the policy and encodes Exif and XMP for
 * the format writers, where an empty string means no block.
 */
#include "rewrite.h"

namespace pictures::rewrite {

void Metadata::Take(Exiv2::Image& image) {
  exif = image.exifData();
  // An image with no byte order set counts as little-endian.
  order = image.byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian;
  xmp = image.xmpData();
  iptc = image.iptcData();
  // A packet exiv2 could not read goes whole.
  if (xmp.empty() && !image.xmpPacket().empty()) removed.Note(policy::Family::kOther);
  // Filtering comes after the check above, as FilterXmp can empty a readable packet.
  policy::FilterExif(exif, removed);
  policy::FilterXmp(xmp, removed);
  policy::FilterIptc(iptc, removed);
}

std::string Metadata::ExifBlob() const {
  if (exif.empty()) return {};
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, exif);
  return std::string(blob.begin(), blob.end());
}

std::string Metadata::XmpPacket() const {
  if (xmp.empty()) return {};
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0) return {};
  return packet;
}

}  // namespace pictures::rewrite
