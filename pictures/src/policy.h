// Which metadata a published picture keeps. Exif is a closed set of known
// tags: every standard tag of the main, Exif and interoperability folders is
// kept but those that locate, identify or hold another picture. XMP and IPTC
// are open to any writer's fields, so only a short list is kept there: the
// orientation, the dates, the title, caption and rights notice.
#pragma once

#include "exiv2.h"

#include <string>
#include <string_view>

namespace pictures::policy {

enum class Family { kLocation, kSerials, kOwners, kMakerNotes, kThumbnails, kOther };

// What a rewrite took out, by family, for the journal.
class Removed {
 public:
  void Note(Family f) { mask_ |= 1u << static_cast<unsigned>(f); }
  void Add(const Removed& other) { mask_ |= other.mask_; }
  bool any() const { return mask_ != 0; }
  std::string Text() const;  // "location, serial numbers, thumbnails and previews"

 private:
  unsigned mask_ = 0;
};

void FilterExif(Exiv2::ExifData& exif, Removed& removed);
void FilterXmp(Exiv2::XmpData& xmp, Removed& removed);
void FilterIptc(Exiv2::IptcData& iptc, Removed& removed);

// The keywords of a PNG text chunk that are kept: those of the XMP and IPTC
// list.
bool KeepPngText(std::string_view keyword);

// Exiv2's XMP toolkit started once, its messages kept off standard error.
void InitExiv2();

}  // namespace pictures::policy
