// The web sizes through libvips: vips_thumbnail shrinks while it decodes
// (a JPEG by a power of two inside the decoder, a HEIF or WebP at its own
// smaller size when it has one) and streams the rest, turns the picture
// upright and into sRGB; the copy is encoded in memory, where it is small,
// and written through a temporary.
#include <vips/vips.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "files.h"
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

bool StartVips() {
  std::call_once(started, [] {
    startedWell = vips_init("quillpost3") == 0;
    if (!startedWell) return;
    // Each picture is read once: the operation cache would only hold files
    // and memory.
    vips_cache_set_max(0);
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

bool IsPictureStart(const std::uint8_t* d, std::size_t n) {
  auto is = [&](std::size_t at, const char* magic) {
    const std::size_t len = std::strlen(magic);
    return n >= at + len && std::memcmp(d + at, magic, len) == 0;
  };
  return is(0, "\xFF\xD8\xFF") || is(0, "\x89PNG\r\n\x1A\n") || is(0, "GIF87a") ||
         is(0, "GIF89a") || (is(0, "RIFF") && is(8, "WEBP")) || is(0, "II*") || is(0, "MM\x00*") ||
         is(4, "ftyp");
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
  std::string error;
};

// One copy of `file`, its long side at most `side`, in `kind` (a picture
// with transparency that turns out to be opaque becomes a JPEG).
Encoded Copy(const std::string& file, int side, Kind& kind, bool decide) {
  Encoded e;
  Ref<VipsImage> thumb;
  if (vips_thumbnail(file.c_str(), thumb.out(), side, "height", side, "size", VIPS_SIZE_DOWN,
                     "fail_on", VIPS_FAIL_ON_TRUNCATED, "export_profile", "srgb", nullptr) != 0) {
    e.error = VipsMessage();
    return e;
  }
  Deadline deadline{Clock::now() + kCopyTime};
  VipsImage* image = thumb.p;
  Ref<VipsImage> held, flat, grey;
  if (kind != Kind::kJpeg) {
    // Whether any pixel is transparent, asked of the copy: it is small, and
    // held in memory it is decoded once.
    vips_image_set_progress(image, TRUE);
    g_signal_connect(image, "eval", G_CALLBACK(Watch), &deadline);
    held.p = vips_image_copy_memory(image);
    if (!held.p) {
      e.error = VipsMessage();
      return e;
    }
    image = held.p;
    if (decide) {
      Ref<VipsImage> alpha;
      double least = 255;
      if (vips_extract_band(image, alpha.out(), image->Bands - 1, nullptr) != 0 ||
          vips_min(alpha.p, &least, nullptr) != 0) {
        e.error = VipsMessage();
        return e;
      }
      if (least >= (image->BandFmt == VIPS_FORMAT_USHORT ? 65535 : 255)) kind = Kind::kJpeg;
    }
  }
  if (kind == Kind::kJpeg && vips_image_hasalpha(image)) {
    if (vips_flatten(image, flat.out(), nullptr) != 0) {
      e.error = VipsMessage();
      return e;
    }
    image = flat.p;
  }
  if (image != held.p) {
    vips_image_set_progress(image, TRUE);
    g_signal_connect(image, "eval", G_CALLBACK(Watch), &deadline);
  }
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
  if (failed != 0) {
    e.error = Clock::now() > deadline.until
                  ? "it took longer than " + std::to_string(kCopyTime.count()) + " s to decode"
                  : VipsMessage();
    return e;
  }
  e.bytes.assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  e.width = image->Xsize;
  e.height = image->Ysize;
  return e;
}

SizesResult Outcome(Sized outcome, std::string detail, std::vector<WebCopy> copies = {}) {
  return {outcome, std::move(copies), std::move(detail)};
}

}  // namespace

SizesResult MakeWebSizes(const fs::path& published, const fs::path& sizedFolder) {
  const files::Mapped in(published);
  if (!in.error().empty()) return Outcome(Sized::kFailed, "the file " + in.error());
  if (!IsPictureStart(in.data(), in.size())) return Outcome(Sized::kNotAPicture, "not a picture");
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
  header.reset();

  r.none.clear();
  bool first = true;
  for (int side : {kLargeSide, kSmallSide}) {
    Encoded e = Copy(file, side, kind, first);
    first = false;
    if (!e.error.empty()) return none("it cannot be decoded: " + e.error);
    WebCopy copy{side, e.width, e.height,
                 stored + "." + std::to_string(side) + "." + Extension(kind)};
    files::Temp temp(sizedFolder / copy.name);
    if (!temp.Write(e.bytes.data(), e.bytes.size()) || !temp.Commit(mode))
      return Outcome(Sized::kFailed, "a copy cannot be written: " + temp.error());
    r.copies.push_back(std::move(copy));
  }
  if (std::string e =
          files::WriteAtomically(sizedFolder / record::NameOf(stored), record::Text(r), mode);
      !e.empty())
    return Outcome(Sized::kFailed, "its record cannot be written: " + e);
  return Outcome(Sized::kMade, {}, r.copies);
}

bool NeedsWebSizes(const fs::path& published, const fs::path& sizedFolder) {
  const files::Mapped in(published);
  if (!in.error().empty() || !IsPictureStart(in.data(), in.size())) return false;
  const std::optional<record::Record> r = record::Read(published, sizedFolder);
  if (!r || !record::SameSource(*r, in.status())) return true;
  std::error_code ec;
  for (const WebCopy& c : r->copies)
    if (!fs::is_regular_file(fs::symlink_status(sizedFolder / c.name, ec))) return true;
  return false;
}

std::vector<WebCopy> ReadWebSizes(const fs::path& published, const fs::path& sizedFolder) {
  const std::optional<record::Record> r = record::Read(published, sizedFolder);
  if (!r) return {};
  std::error_code ec;
  for (const WebCopy& c : r->copies)
    if (!fs::is_regular_file(fs::symlink_status(sizedFolder / c.name, ec))) return {};
  return r->copies;
}

void RemoveLeftovers(const fs::path& folder) {
  const files::FolderLock lock(folder, true);
  if (!lock.held()) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(files::kTempPrefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

}  // namespace pictures
