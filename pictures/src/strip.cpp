#include <libheif/heif.h>

#include <algorithm>
#include <mutex>

#include "files.h"
#include "module.h"
#include "pictures/pictures.h"
#include "policy.h"
#include "rewrite.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/webpimage.hpp>
#pragma GCC diagnostic pop

// exiv2 0.27 hands its images out as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace pictures {
namespace {

namespace fs = std::filesystem;

enum class Format { kNone, kJpeg, kPng, kWebp, kTiff, kHeif, kOther };

const char* Name(Format f) {
  switch (f) {
    case Format::kJpeg:
      return "JPEG";
    case Format::kPng:
      return "PNG";
    case Format::kWebp:
      return "WebP";
    case Format::kTiff:
      return "TIFF";
    case Format::kHeif:
      return "HEIF";
    default:
      return "";
  }
}

// What the file is, from its bytes (its name may say otherwise); `type` is
// exiv2's name for it.
Format Sniff(const std::uint8_t* d, std::size_t n, int& type) {
  if (n >= 12) {
    const heif_filetype_result heif =
        heif_check_filetype(d, static_cast<int>(std::min<std::size_t>(n, 64)));
    if (heif == heif_filetype_yes_supported || heif == heif_filetype_yes_unsupported)
      return Format::kHeif;
  }
  type = Exiv2::ImageType::none;
  try {
    type = Exiv2::ImageFactory::getType(d, static_cast<long>(n));
  } catch (const Exiv2::AnyError&) {
    // Too short for any picture's signature.
  }
  switch (type) {
    case Exiv2::ImageType::none:
      return Format::kNone;
    case Exiv2::ImageType::jpeg:
      return Format::kJpeg;
    case Exiv2::ImageType::png:
      return Format::kPng;
    case Exiv2::ImageType::webp:
      return Format::kWebp;
    case Exiv2::ImageType::tiff:
      return Format::kTiff;
    default:
      return Format::kOther;
  }
}

StripResult Result(Stripped outcome, std::string format, std::string detail) {
  return {outcome, std::move(format), std::move(detail)};
}

// The formats exiv2 knows that are not rewritten here. Their metadata is
// not read either: exiv2's readers of camera raw files, video and the like
// are not the ones it is made for, and a crafted file can keep one busy for
// as long as it likes. A still picture of such a format may carry a location
// (a raw file always carries its serial number) and is refused; a GIF, BMP
// or TGA has nowhere for one, and a video is no picture.
struct Other {
  int type;
  const char* name;
  bool carries;
};
constexpr Other kOthers[] = {
    {Exiv2::ImageType::gif, "GIF", false},
    {Exiv2::ImageType::bmp, "BMP", false},
    {Exiv2::ImageType::tga, "TGA", false},
    {Exiv2::ImageType::cr2, "CR2 raw", true},
    {Exiv2::ImageType::crw, "CRW raw", true},
    {Exiv2::ImageType::mrw, "MRW raw", true},
    {Exiv2::ImageType::orf, "ORF raw", true},
    {Exiv2::ImageType::raf, "RAF raw", true},
    {Exiv2::ImageType::rw2, "RW2 raw", true},
    {Exiv2::ImageType::psd, "Photoshop", true},
    {Exiv2::ImageType::jp2, "JPEG 2000", true},
    {Exiv2::ImageType::eps, "EPS", true},
    {Exiv2::ImageType::pgf, "PGF", true},
    {Exiv2::ImageType::bmff, "ISO media", true},
    {Exiv2::ImageType::exv, "Exiv2 metadata", true},
    {Exiv2::ImageType::xmp, "XMP sidecar", true},
};

StripResult OtherFormat(int type) {
  for (const Other& o : kOthers)
    if (o.type == type)
      return o.carries ? Result(Stripped::kFailed, o.name,
                                "this format can carry a location and serial numbers, and it is "
                                "not rewritten")
                       : Result(Stripped::kNotAPicture, o.name, "a format without such fields");
  return Result(Stripped::kNotAPicture, "", "not a picture");
}

std::string Joined(std::string a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

// The TIFF writer of exiv2 keeps the strips or tiles of the picture where
// they are and rewrites the folders, in the buffer it read when it can: it
// is given a copy of the file, and the new form is taken from it.
std::string Tiff(const files::Mapped& in, rewrite::Metadata& m, files::Plan& plan) {
  const std::string copy(reinterpret_cast<const char*>(in.data()), in.size());
  auto opened = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(copy.data()),
                                          static_cast<long>(copy.size()));
  Exiv2::Image& image = *opened;
  image.readMetadata();
  const Exiv2::ExifData& exif = image.exifData();
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.DNGVersion")) != exif.end() ||
      exif.findKey(Exiv2::ExifKey("Exif.Image.SubIFDs")) != exif.end())
    return "it is a camera's raw file or a TIFF with sub-images, which is not rewritten";
  m.Take(image);
  if (!m.removed.any()) return {};
  image.setExifData(m.exif);
  image.setXmpData(m.xmp);
  image.setIptcData(m.iptc);
  image.writeXmpFromPacket(false);
  image.writeMetadata();
  Exiv2::BasicIo& io = image.io();
  if (io.open() != 0) return "its new form cannot be read back";
  std::string bytes(static_cast<std::size_t>(io.size()), '\0');
  if (io.read(reinterpret_cast<Exiv2::byte*>(bytes.data()), io.size()) !=
      static_cast<long>(bytes.size()))
    return "its new form cannot be read back";
  io.close();
  plan.Add(std::move(bytes));
  return {};
}

std::mutex oneAtATime;

StripResult Strip(const fs::path& file) {
  policy::InitExiv2();
  std::lock_guard<std::mutex> hold(oneAtATime);
  files::Mapped in(file);
  if (!in.error().empty()) return Result(Stripped::kFailed, "", "the file " + in.error());
  rewrite::Metadata m;
  files::Plan plan;
  std::string name, error, note;
  try {
    int type = 0;
    const Format format = Sniff(in.data(), in.size(), type);
    if (format == Format::kNone) return Result(Stripped::kNotAPicture, "", "not a picture");
    if (format == Format::kOther) return OtherFormat(type);
    name = Name(format);
    if (in.size() > files::kMaxFileBytes)
      return Result(Stripped::kFailed, name,
                    "it is larger than " + std::to_string(files::kMaxFileBytes >> 20) + " MiB");
    if (format == Format::kHeif) {
      error = rewrite::Heif(in.data(), in.size(), m.removed, plan);
    } else if (format == Format::kTiff) {
      error = Tiff(in, m, plan);
    } else {
      auto image = Exiv2::ImageFactory::open(in.data(), static_cast<long>(in.size()));
      image->readMetadata();
      m.Take(*image);
      if (format == Format::kJpeg) error = rewrite::Jpeg(in.data(), in.size(), m, plan, note);
      if (format == Format::kPng) error = rewrite::Png(in.data(), in.size(), m, plan, note);
      if (format == Format::kWebp) error = rewrite::Webp(in.data(), in.size(), m, plan);
    }
  } catch (const Exiv2::AnyError& e) {
    return Result(Stripped::kFailed, name, std::string("it is broken: ") + e.what());
  } catch (const std::exception& e) {
    return Result(Stripped::kFailed, name, std::string("it cannot be read: ") + e.what());
  }
  if (!error.empty()) return Result(Stripped::kFailed, name, error);
  if (!m.removed.any()) return Result(Stripped::kNothingToRemove, name, note);
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  files::FolderLock lock(folder, false);
  files::Temp temp(file);
  // The new bytes are flushed before the rename, so that the name never
  // leads to a file cut short; the rename itself is not: lost in a crash, it
  // leaves the picture as it was, which no one has published yet (the pass
  // flushes the unpacking folder before its record names the file) or which
  // was published so before (the next run of the command strips it again).
  if (!plan.WriteTo(temp, in) || !temp.Commit(in.status().st_mode, false))
    return Result(Stripped::kFailed, name, "it cannot be replaced: " + temp.error());
  in.ReleaseInBackground();
  return Result(Stripped::kRemoved, name, Joined(m.removed.Text(), note));
}

}  // namespace
}  // namespace pictures

extern "C" __attribute__((visibility("default"))) const pictures::module::Table*
qp_pictures_module() {
  static const pictures::module::Table table{.strip = pictures::Strip};
  return &table;
}
