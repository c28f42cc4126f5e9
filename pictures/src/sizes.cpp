// The web sizes through libvips: vips_thumbnail shrinks while it decodes
// (a JPEG by a power of two inside the decoder, a HEIF or WebP at its own
// smaller size when it has one) and streams the rest, turns the picture
// upright and into sRGB; the copy is encoded in memory, where it is small,
// and written through a temporary.
#include <gmodule.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "files.h"
#include "module.h"
#include "pictures/pictures.h"
#include "record.h"

namespace pictures {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The loaders a published picture may go through; libvips knows many more
// formats (documents, scientific data), none of which is a photo of a mail.
constexpr const char* kLoaders[] = {"jpegload", "pngload",  "gifload",
                                    "webpload", "tiffload", "heifload"};
// What one copy may take before it is given up.
constexpr auto kCopyTime = std::chrono::seconds(60);
constexpr int kQuality = 80;

std::once_flag started;
bool startedWell = false;

void Silent(const char*, GLogLevelFlags, const char*, gpointer) {}

// At its start libvips loads every module of its module folder (those
// that read documents, slides and other formats through ImageMagick,
// poppler and OpenSlide, each with its libraries), a sixth of the time the
// copies of a photo take; of them a photo of a mail needs the HEIF reader
// alone. vips_init finds the folder through VIPSHOME, which it sets itself
// when it is not set: pointed at a prefix that holds no folder, it loads
// none, and the HEIF module is loaded alone. Where the module is not where
// this libvips keeps it, or VIPSHOME is set, libvips starts as it would.
bool StartWithoutModules() {
#ifdef QP_VIPS_HEIF_MODULE
  if (std::getenv("VIPSHOME") || ::access(QP_VIPS_HEIF_MODULE, R_OK) != 0) return false;
  // No folder can be in /dev/null.
  if (::setenv("VIPSHOME", "/dev/null", 0) != 0) return false;
  if (vips_init("quillpost3") != 0) return false;
  if (GModule* heif = g_module_open(QP_VIPS_HEIF_MODULE, G_MODULE_BIND_LAZY))
    g_module_make_resident(heif);
  return true;
#else
  return false;
#endif
}

bool StartVips() {
  std::call_once(started, [] {
    startedWell = StartWithoutModules() || vips_init("quillpost3") == 0;
    if (!startedWell) return;
    // Each picture is read once: the operation cache would only hold files
    // and memory.
    vips_cache_set_max(0);
    // A JPEG or PNG is decoded on one thread; past four workers for the
    // resizing, more only add their buffers (a 12 MP photo is sized fastest
    // with four; a 50 MP one peaks near 64 MiB with four, 110 with fifteen).
    if (!std::getenv("VIPS_CONCURRENCY")) vips_concurrency_set(4);
    vips_block_untrusted_set(TRUE);
    // The decoders' warnings about a broken picture go to standard error,
    // which is the program's journal; the result says what matters.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      Silent, nullptr);
  });
  return startedWell;
}

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p) g_object_unref(p);
    p = nullptr;
  }
  T** out() { return &p; }
};

std::string VipsMessage() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "libvips gave no reason" : text;
}

struct Deadline {
  Clock::time_point until;
};

void Watch(VipsImage* image, VipsProgress*, void* data) {
  if (Clock::now() > static_cast<Deadline*>(data)->until) vips_image_set_kill(image, TRUE);
}

enum class Kind { kJpeg, kPng, kGif };

const char* Extension(Kind k) { return k == Kind::kJpeg ? "jpg" : k == Kind::kPng ? "png" : "gif"; }

struct Encoded {
  std::string bytes;
  int width = 0, height = 0;
};

void WatchOver(VipsImage* image, Deadline& deadline) {
  vips_image_set_progress(image, TRUE);
  g_signal_connect(image, "eval", G_CALLBACK(Watch), &deadline);
}

std::string Failure(const Deadline& deadline) {
  return Clock::now() > deadline.until
             ? "it took longer than " + std::to_string(kCopyTime.count()) + " s to decode"
             : VipsMessage();
}

// What the header told of the picture.
struct Source {
  std::string file;
  bool jpeg = false;
  long long width = 0, height = 0;
  // The picture has a colour profile of its own or is CMYK, and is turned
  // into sRGB; any other picture is sRGB already, and a transform from sRGB
  // to sRGB would cost a tenth of the copy's time.
  bool convert = false;
};

// A JPEG's decoder shrinks by 1, 2, 4 or 8 as it decodes: the most that
// still leaves the long side at least that of the large copy.
int JpegShrink(const Source& s) {
  int shrink = 1;
  while (shrink < 8 && std::max(s.width, s.height) / (shrink * 2) >= kLargeSide) shrink *= 2;
  return shrink;
}

// The large copy, decoded once and held in memory (at most 1,600 x 1,600
// pixels): the small one is made from it, not from a second decode of the
// original. A JPEG is decoded whole at its shrink first (at most 3,200
// pixels on the long side, or a picture a long way narrower than its
// length) and then resized on every worker: resized in the decoding
// pipeline, the workers wait for the one decoder. Whatever is decoded is
// turned upright after the resize, as each encoder reads the copy from
// memory: turned in the decoding pipeline, a quarter turn asks the
// sequential decoder for columns of tiles, and a turned copy in memory
// would cost a step that nothing runs beside.
std::string DecodeLarge(const Source& source, Ref<VipsImage>& large, Deadline& deadline) {
  Ref<VipsImage> loaded, whole, thumb, decoded, upright;
  if (source.jpeg) {
    if (vips_jpegload(source.file.c_str(), loaded.out(), "shrink", JpegShrink(source), "access",
                      VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
      return VipsMessage();
    WatchOver(loaded.p, deadline);
    whole.p = vips_image_copy_memory(loaded.p);
    if (!whole.p) return Failure(deadline);
  }
  int failed = 0;
  if (whole.p) {
    failed = source.convert
                 ? vips_thumbnail_image(whole.p, thumb.out(), kLargeSide, "height", kLargeSide,
                                        "size", VIPS_SIZE_DOWN, "export_profile", "srgb",
                                        "no_rotate", TRUE, nullptr)
                 : vips_thumbnail_image(whole.p, thumb.out(), kLargeSide, "height", kLargeSide,
                                        "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr);
  } else {
    failed = source.convert ? vips_thumbnail(source.file.c_str(), thumb.out(), kLargeSide, "height",
                                             kLargeSide, "size", VIPS_SIZE_DOWN, "fail_on",
                                             VIPS_FAIL_ON_TRUNCATED, "export_profile", "srgb",
                                             "no_rotate", TRUE, nullptr)
                            : vips_thumbnail(source.file.c_str(), thumb.out(), kLargeSide, "height",
                                             kLargeSide, "size", VIPS_SIZE_DOWN, "fail_on",
                                             VIPS_FAIL_ON_TRUNCATED, "no_rotate", TRUE, nullptr);
  }
  if (failed != 0) return VipsMessage();
  WatchOver(thumb.p, deadline);
  decoded.p = vips_image_copy_memory(thumb.p);
  if (!decoded.p) return Failure(deadline);
  whole.reset();
  if (vips_image_get_orientation(decoded.p) == 1) {
    std::swap(large.p, decoded.p);
    return {};
  }
  if (vips_autorot(decoded.p, upright.out(), nullptr) != 0) return VipsMessage();
  std::swap(large.p, upright.p);
  return {};
}

// Whether any pixel of `image` is transparent.
bool Transparent(VipsImage* image, std::string& error) {
  Ref<VipsImage> alpha;
  double least = 0;
  if (vips_extract_band(image, alpha.out(), image->Bands - 1, nullptr) != 0 ||
      vips_min(alpha.p, &least, nullptr) != 0) {
    error = VipsMessage();
    return false;
  }
  return least < (image->BandFmt == VIPS_FORMAT_USHORT ? 65535 : 255);
}

// The small copy from the large one, which is upright and sRGB already.
std::string Shrink(VipsImage* large, int side, Ref<VipsImage>& small) {
  Ref<VipsImage> plain;
  if (vips_copy(large, plain.out(), nullptr) != 0) return VipsMessage();
  vips_image_remove(plain.p, VIPS_META_ICC_NAME);
  if (vips_thumbnail_image(plain.p, small.out(), side, "height", side, "size", VIPS_SIZE_DOWN,
                           "no_rotate", TRUE, nullptr) != 0)
    return VipsMessage();
  return {};
}

std::string Encode(VipsImage* image, Kind kind, Encoded& out, Deadline& deadline) {
  Ref<VipsImage> flat;
  if (kind == Kind::kJpeg && vips_image_hasalpha(image)) {
    if (vips_flatten(image, flat.out(), nullptr) != 0) return VipsMessage();
    image = flat.p;
  }
  WatchOver(image, deadline);
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  switch (kind) {
    case Kind::kJpeg:
      failed = vips_jpegsave_buffer(image, &buffer, &length, "Q", kQuality, "interlace", TRUE,
                                    "optimize_coding", TRUE, "strip", TRUE, nullptr);
      break;
    case Kind::kPng:
      failed = vips_pngsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      break;
    case Kind::kGif:
      failed = vips_gifsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      break;
  }
  if (failed != 0) return Failure(deadline);
  out.bytes.assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  out.width = image->Xsize;
  out.height = image->Ysize;
  return {};
}

SizesResult Outcome(Sized outcome, std::string detail, std::vector<WebCopy> copies = {}) {
  return {outcome, std::move(copies), std::move(detail)};
}

SizesResult Make(const fs::path& published, const fs::path& sizedFolder) {
  const files::Mapped in(published);
  if (!in.error().empty()) return Outcome(Sized::kFailed, "the file " + in.error());
  if (!record::IsPictureStart(in.data(), in.size()))
    return Outcome(Sized::kNotAPicture, "not a picture");
  if (!StartVips()) return Outcome(Sized::kFailed, "libvips cannot start: " + VipsMessage());
  std::error_code ec;
  fs::create_directories(sizedFolder, ec);
  if (ec)
    return Outcome(Sized::kFailed, "the folder of the copies cannot be made: " + ec.message());
  const files::FolderLock lock(sizedFolder, false);
  const std::string stored = published.filename().string();
  record::Record r = record::Of(in.status());
  const mode_t mode = in.status().st_mode & 0666;
  // A decisive answer is recorded, so that no later pass spends its time on
  // this picture again.
  auto none = [&](std::string why) {
    r.copies.clear();
    r.none = why;
    if (std::string e =
            files::WriteAtomically(sizedFolder / record::NameOf(stored), record::Text(r), mode);
        !e.empty())
      return Outcome(Sized::kFailed, "its record cannot be written: " + e);
    return Outcome(Sized::kNone, std::move(why));
  };
  if (!record::PlainName(stored + ".1600.jpg") || !record::PlainName(record::NameOf(stored)))
    return none("its name is too long");
  if (in.size() > files::kMaxFileBytes)
    return none("it is larger than " + std::to_string(files::kMaxFileBytes >> 20) + " MiB");

  const std::string file = in.FdPath();
  Ref<VipsImage> header;
  header.p = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!header.p) return none("it cannot be decoded: " + VipsMessage());
  const char* loader = nullptr;
  if (vips_image_get_string(header.p, "vips-loader", &loader) != 0 || !loader) {
    vips_error_clear();
    return none("it cannot be decoded");
  }
  bool allowed = false;
  for (const char* l : kLoaders) allowed |= std::strcmp(l, loader) == 0;
  if (!allowed) return none(std::string("it is read by ") + loader + ", which is not a photo's");
  const long long width = header.p->Xsize, height = vips_image_get_page_height(header.p);
  if (width * height > kMaxPixels)
    return none("it holds " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, more than " + std::to_string(kMaxPixels / 1000000) + " million");
  const bool gif = std::strcmp(loader, "gifload") == 0;
  if ((gif || std::strcmp(loader, "webpload") == 0) && vips_image_get_n_pages(header.p) > 1)
    return none("it is animated");
  Kind kind = !vips_image_hasalpha(header.p) ? Kind::kJpeg : gif ? Kind::kGif : Kind::kPng;
  const Source source{file, std::strcmp(loader, "jpegload") == 0, width, height,
                      vips_image_get_typeof(header.p, VIPS_META_ICC_NAME) != 0 ||
                          header.p->Type == VIPS_INTERPRETATION_CMYK};
  header.reset();

  r.none.clear();
  Deadline deadline{Clock::now() + kCopyTime};
  Ref<VipsImage> large;
  if (std::string e = DecodeLarge(source, large, deadline); !e.empty())
    return none("it cannot be decoded: " + e);
  if (kind != Kind::kJpeg) {
    // Transparency is asked of the large copy: a picture with an alpha band
    // that is opaque everywhere gets JPEG copies.
    std::string e;
    if (!Transparent(large.p, e)) {
      if (!e.empty()) return none("it cannot be decoded: " + e);
      kind = Kind::kJpeg;
    }
  }
  // The small copy is shrunk and encoded on a thread of its own while the
  // large one is encoded: each encoder runs on one core.
  Encoded encoded[2];
  std::string failed[2];
  {
    std::jthread small([&] {
      Ref<VipsImage> shrunk;
      if (std::string e = Shrink(large.p, kSmallSide, shrunk); !e.empty())
        failed[1] = "it cannot be decoded: " + e;
      else if (std::string e = Encode(shrunk.p, kind, encoded[1], deadline); !e.empty())
        failed[1] = "it cannot be encoded: " + e;
    });
    if (std::string e = Encode(large.p, kind, encoded[0], deadline); !e.empty())
      failed[0] = "it cannot be encoded: " + e;
  }
  for (const std::string& e : failed)
    if (!e.empty()) return none(e);
  // Each copy's bytes are flushed before its rename; the renames are
  // flushed once, after the record's. Until then a record may outlive a
  // copy it lists, which is then missing: the page shows the original and
  // the next pass makes the copies again.
  for (int i = 0; i < 2; ++i) {
    const int side = i == 0 ? kLargeSide : kSmallSide;
    WebCopy copy{side, encoded[i].width, encoded[i].height,
                 stored + "." + std::to_string(side) + "." + Extension(kind)};
    files::Temp temp(sizedFolder / copy.name);
    if (!temp.Write(encoded[i].bytes.data(), encoded[i].bytes.size()) || !temp.Commit(mode, false))
      return Outcome(Sized::kFailed, "a copy cannot be written: " + temp.error());
    r.copies.push_back(std::move(copy));
  }
  std::string e =
      files::WriteAtomically(sizedFolder / record::NameOf(stored), record::Text(r), mode, false);
  if (e.empty()) e = files::SyncFolder(sizedFolder);
  if (!e.empty()) return Outcome(Sized::kFailed, "its record cannot be written: " + e);
  return Outcome(Sized::kMade, {}, r.copies);
}

}  // namespace
}  // namespace pictures

extern "C" __attribute__((visibility("default"))) const pictures::module::Table*
qp_pictures_module() {
  static const pictures::module::Table table{.sizes = pictures::Make};
  return &table;
}
