#include "policy.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

namespace pictures::policy {
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

bool Has(std::string_view key, std::string_view part) {
  return key.find(part) != std::string_view::npos;
}

// The folders of an Exif block that belong to the picture itself.
constexpr std::array<std::string_view, 3> kExifGroups = {"Image", "Photo", "Iop"};

// Standard tags of those folders that still go: the pointer to the location
// folder, serial numbers and owners' names, the maker's private notes, and
// Photoshop's resources, which hold a thumbnail.
constexpr std::array<std::string_view, 14> kExifDropped = {
    "Exif.Image.GPSTag",           "Exif.Image.Artist",
    "Exif.Image.XPAuthor",         "Exif.Image.CameraSerialNumber",
    "Exif.Image.HostComputer",     "Exif.Image.DNGPrivateData",
    "Exif.Image.ImageResources",   "Exif.Image.SubIFDs",
    "Exif.Photo.MakerNote",        "Exif.Photo.BodySerialNumber",
    "Exif.Photo.LensSerialNumber", "Exif.Photo.CameraOwnerName",
    "Exif.Photo.ImageUniqueID",    "Exif.Image.ImageSourceData",
};

constexpr std::array<std::string_view, 12> kXmpKept = {
    "Xmp.tiff.Orientation", "Xmp.exif.DateTimeOriginal", "Xmp.exif.DateTimeDigitized",
    "Xmp.xmp.CreateDate",   "Xmp.xmp.ModifyDate",        "Xmp.photoshop.DateCreated",
    "Xmp.dc.title",         "Xmp.dc.description",        "Xmp.dc.rights",
    "Xmp.xmpRights.Marked", "Xmp.xmpRights.UsageTerms",  "Xmp.xmpRights.WebStatement",
};

constexpr std::array<std::string_view, 11> kIptcKept = {
    "Iptc.Envelope.ModelVersion",         "Iptc.Envelope.CharacterSet",
    "Iptc.Application2.RecordVersion",    "Iptc.Application2.ObjectName",
    "Iptc.Application2.Headline",         "Iptc.Application2.Caption",
    "Iptc.Application2.Copyright",        "Iptc.Application2.DateCreated",
    "Iptc.Application2.TimeCreated",      "Iptc.Application2.DigitizationDate",
    "Iptc.Application2.DigitizationTime",
};

constexpr std::array<std::string_view, 4> kPngTextKept = {"Title", "Description", "Copyright",
                                                          "Creation Time"};

// The family of a field that goes, told from its key, for the journal only.
Family FamilyOfKey(std::string_view key) {
  for (std::string_view part : {"GPS", "City", "State", "Country", "Location", "Province"})
    if (Has(key, part)) return Family::kLocation;
  if (Has(key, "Serial") || Has(key, "UniqueID")) return Family::kSerials;
  for (std::string_view part :
       {"Artist", "Author", "Owner", "creator", "Creator", "Byline", "Writer", "Contact", "Host"})
    if (Has(key, part)) return Family::kOwners;
  for (std::string_view part : {"Thumbnail", "Preview", "GImage", "GDepth", "SubImage", "SubThumb"})
    if (Has(key, part)) return Family::kThumbnails;
  return Family::kOther;
}

bool KeepExif(const Exiv2::Exifdatum& d, Family& family) {
  const std::string group = d.groupName(), key = d.key();
  if (group == "GPSInfo") {
    family = Family::kLocation;
    return false;
  }
  if (group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group) ||
      key == "Exif.Photo.MakerNote") {
    family = Family::kMakerNotes;
    return false;
  }
  // The folders after the first (IFD1, further pages, sub-images) hold the
  // thumbnail and the previews.
  if (group == "Thumbnail" || group == "MpfInfo" || group.rfind("Sub", 0) == 0 ||
      (group.rfind("Image", 0) == 0 && group != "Image")) {
    family = Family::kThumbnails;
    return false;
  }
  family = FamilyOfKey(key);
  if (!In(kExifGroups, group)) return false;
  // A tag exiv2 does not know is a maker's or a program's own, and may hold
  // anything.
  if (d.tagName().rfind("0x", 0) == 0) return false;
  return !In(kExifDropped, key);
}

std::once_flag started;

// Exiv2's warnings about a broken block would otherwise go to standard
// error, which is the program's journal; what matters reaches the result.
void Drop(int, const char*) {}

}  // namespace

std::string Removed::Text() const {
  static constexpr std::array<const char*, 6> kNames = {
      "location",    "serial numbers",          "owner names",
      "maker notes", "thumbnails and previews", "other metadata"};
  std::string out;
  for (unsigned i = 0; i < kNames.size(); ++i)
    if (mask_ & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(kNames[i]);
  return out;
}

// The tags that carry a TIFF's XMP packet and IPTC block, which exiv2 reads
// into blocks of their own, filters there and writes back.
constexpr std::array<std::string_view, 2> kCarriers = {"Exif.Image.XMLPacket",
                                                       "Exif.Image.IPTCNAA"};

void FilterExif(Exiv2::ExifData& exif, Removed& removed) {
  // A picture with its Exif block in two places (a PNG's eXIf chunk and a
  // text chunk) reads as every tag twice; one of each is written back.
  std::set<std::string> seen;
  for (auto it = exif.begin(); it != exif.end();) {
    Family family = Family::kOther;
    if (!seen.insert(it->key()).second || In(kCarriers, it->key())) {
      it = exif.erase(it);
    } else if (KeepExif(*it, family)) {
      ++it;
    } else {
      removed.Note(family);
      it = exif.erase(it);
    }
  }
}

namespace {
// Keeps the fields of a block whose keys are on `kept`, notes the rest.
template <class Data, size_t N>
void KeepListed(Data& data, const std::array<std::string_view, N>& kept, Removed& removed) {
  for (auto it = data.begin(); it != data.end();) {
    if (In(kept, it->key())) {
      ++it;
    } else {
      removed.Note(FamilyOfKey(it->key()));
      it = data.erase(it);
    }
  }
}
}  // namespace

void FilterXmp(Exiv2::XmpData& xmp, Removed& removed) { KeepListed(xmp, kXmpKept, removed); }

void FilterIptc(Exiv2::IptcData& iptc, Removed& removed) { KeepListed(iptc, kIptcKept, removed); }

bool KeepPngText(std::string_view keyword) { return In(kPngTextKept, keyword); }

void InitExiv2() {
  std::call_once(started, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setHandler(&Drop);
  });
}

}  // namespace pictures::policy
