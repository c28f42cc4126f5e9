// The rewrites of the formats whose container is walked here: exiv2 reads
// and encodes every metadata block, the walk keeps the picture's coded data
// and the blocks that render it (colour profile, colour transform), drops
// what else a camera or editor put in (a maker's segments, previews, data
// after the picture) and puts the filtered blocks back.
#pragma once

#include "exiv2.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "files.h"
#include "policy.h"

namespace pictures::rewrite {

// The blocks exiv2 read from the picture, filtered.
struct Metadata {
  Exiv2::ExifData exif;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
  Exiv2::XmpData xmp;
  Exiv2::IptcData iptc;
  policy::Removed removed;

  // Reads and filters the blocks of `image`, which has read its metadata.
  void Take(Exiv2::Image& image);
  // The Exif block as a TIFF structure, empty when nothing is kept.
  std::string ExifBlob() const;
  // The XMP packet, empty when nothing is kept.
  std::string XmpPacket() const;
};

// Each fills `plan` with the file's new bytes and notes in `m.removed` what
// the walk drops; the error, or empty. `note` gets a remark worth a journal
// line (the picture data ends early).
std::string Jpeg(const std::uint8_t* data, std::size_t size, Metadata& m, files::Plan& plan,
                 std::string& note);
std::string Png(const std::uint8_t* data, std::size_t size, Metadata& m, files::Plan& plan,
                std::string& note);
std::string Webp(const std::uint8_t* data, std::size_t size, Metadata& m, files::Plan& plan);

// A HEIF's Exif and XMP blocks, found by libheif, overwritten where they lie
// by filtered blocks of the same length, so that no box moves.
std::string Heif(const std::uint8_t* data, std::size_t size, policy::Removed& removed,
                 files::Plan& plan);

}  // namespace pictures::rewrite
