/*
 * Makes picture files and measures them, so that a test can compare what went in with what came
 * out. Write draws a Scene in memory and saves it, AddMetadata tags the saved file in place, and
 * ExifTool turns a file's tags into a list that Value, Revealing and HasColourProfile search.
 * Decode, SizeOf and ValuesAt open a file through libvips, which Start must have set up first, and
 * ColourAt names what ValuesAt read. WriteBomb and LieAboutHeight work on PNG bytes directly,
 * because a saver would not write such files.
 */
#include "photos.h"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "testsupport/prefix.h"

namespace photos {
namespace {

// The static runs vips_init once per process and keeps its result, so after a failed start each
// later call fails its test too. The assertion returns from Start alone, not from the caller.
void Start() {
  static const bool started = vips_init("pictures_tests") == 0;
  ASSERT_TRUE(started) << vips_error_buffer();
}

// Owns one reference to a libvips image and drops it when the scope ends, also when an assertion
// returns early. Copying is barred because two owners would release the same reference. Passing
// &x.p to libvips as an output is right only while p is null; a held image goes through Take.
struct Image {
  VipsImage* p = nullptr;
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    if (p) g_object_unref(p);
  }
  // Dropping the old image before keeping the new one works even when next was made from it, since
  // a libvips result holds its own references to its inputs.
  void Take(VipsImage* next) {
    if (p) g_object_unref(p);
    p = next;
  }
};

// ASSERT_EQ returns from the enclosing function without a value, so this fits only functions that
// return void, as Draw and Write do.
#define VIPS_OK(call) ASSERT_EQ((call), 0) << vips_error_buffer()

void Draw(Image& image, const Scene& s) {
  Image black, grey;
  VIPS_OK(vips_black(&black.p, s.width, s.height, "bands", 3, nullptr));
  // 1.0 * 0 + 128 makes each band mid-grey. The result is in floating point, hence the cast back
  // to bytes below.
  VIPS_OK(vips_linear1(black.p, &grey.p, 1.0, 128.0, nullptr));
  Image bytes;
  VIPS_OK(vips_cast_uchar(grey.p, &bytes.p, nullptr));
  // Three bands made from black read as many bands of no colour; a saver
  // that converts (GIF's) must take them as sRGB.
  VIPS_OK(vips_copy(bytes.p, &image.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
  // The band of 255 (opaque) is added before the drawing, because the inks below must have as many
  // values as the image has bands.
  if (s.alpha) {
    VipsImage* withAlpha = nullptr;
    VIPS_OK(vips_bandjoin_const1(image.p, &withAlpha, 255.0, nullptr));
    image.Take(withAlpha);
  }
  // The vips_draw calls change pixels in place, so they need an image of its own in memory and not
  // a pipeline that is still to be computed. A failed copy leaves p null, which the next line
  // catches.
  image.Take(vips_image_copy_memory(image.p));
  ASSERT_NE(image.p, nullptr) << vips_error_buffer();
  // A quarter of each side: 800 x 400 gives blocks of 200 x 100, and ValuesAt samples 50 across
  // and 25 down, well inside them.
  const int bw = s.width / 4, bh = s.height / 4;
  double red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255}, clear[4] = {128, 128, 128, 0};
  const int n = s.alpha ? 4 : 3;
  VIPS_OK(vips_draw_rect(image.p, red, n, 0, 0, bw, bh, "fill", TRUE, nullptr));
  VIPS_OK(vips_draw_rect(image.p, blue, n, s.width - bw, 0, bw, bh, "fill", TRUE, nullptr));
  // This ink has four values, so a transparent scene must set alpha too.
  if (s.transparent) {
    VIPS_OK(vips_draw_rect(image.p, clear, 4, s.width / 2, s.height / 2, s.width / 2, s.height / 2,
                           "fill", TRUE, nullptr));
  }
  // Converts the numbers as well as attaching the profile: the colours look the same but are
  // stored differently. It comes last because the inks above are sRGB values.
  if (s.p3) {
    VipsImage* p3 = nullptr;
    VIPS_OK(vips_icc_transform(image.p, &p3, "p3", "input_profile", "srgb", nullptr));
    image.Take(p3);
  }
}

}  // namespace

void Write(const Scene& scene, const fs::path& file, const std::string& options) {
  Start();
  Image image;
  Draw(image, scene);
  // An assertion in Start or Draw ends only that function; without this check Write would go on
  // with a null or half-drawn image.
  if (::testing::Test::HasFatalFailure()) return;
  VIPS_OK(vips_image_write_to_file(image.p, (file.string() + options).c_str(), nullptr));
}

// Makes one shell word. A single quote cannot be escaped inside single quotes, so it closes them,
// adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string Quote(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Error output is merged into the result, so it shows in the failure message. A failure does not
// stop the test: the output is returned all the same.
std::string Run(const std::string& command) {
  const testsupport::CommandResult r = testsupport::RunCommand(command + " 2>&1");
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
  return r.out;
}

bool HaveProgram(const std::string& name) {
  return testsupport::RunCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

void AddMetadata(const fs::path& file, int orientation, bool iptc) {
  // The Exif and XMP latitudes agree: 4/1 seconds is 0.0667 of a minute.
  std::string sets[] = {
      "set Exif.Image.Make Quillcam",
      "set Exif.Image.Orientation " + std::to_string(orientation),
      "set Exif.Image.Artist Taro Yamada",
      "set Exif.Photo.DateTimeOriginal 2024:05:01 10:20:30",
      "set Exif.Photo.BodySerialNumber 4411-0937",
      "set Exif.Photo.LensSerialNumber 0099-1234",
      "set Exif.Photo.CameraOwnerName Taro Yamada",
      "set Exif.Photo.MakerNote Undefined 81 85 73 76 76 32 83 69 82 73 65 76",
      "set Exif.GPSInfo.GPSLatitudeRef N",
      "set Exif.GPSInfo.GPSLatitude 35/1 0/1 4/1",
      "set Exif.GPSInfo.GPSLongitudeRef E",
      "set Exif.GPSInfo.GPSLongitude 135/1 46/1 5/1",
      "set Xmp.exif.GPSLatitude 35,0.0667N",
      "set Xmp.photoshop.City Kyoto",
      "set Xmp.photoshop.State Kyoto-fu",
      "set Xmp.photoshop.Country Japan",
      "set Xmp.iptc.Location Gion",
      "set Xmp.aux.SerialNumber 4411-0937",
      "set Xmp.dc.creator Taro Yamada",
      "set Xmp.dc.title Spring",
  };
  std::string command = "exiv2";
  // Each command becomes an -M argument of a single exiv2 run.
  for (const std::string& s : sets) command += " -M" + Quote(s);
  if (iptc)
    for (const char* s :
         {"set Iptc.Application2.City Kyoto", "set Iptc.Application2.SubLocation Gion",
          "set Iptc.Application2.ProvinceState Kyoto-fu", "set Iptc.Application2.CountryName Japan",
          "set Iptc.Application2.Byline Taro Yamada",
          "set Iptc.Application2.Caption Cherry blossom"})
      command += " -M" + Quote(s);
  Run(command + " " + Quote(file));
}

std::vector<Tag> ExifTool(const fs::path& file) {
  const std::string out = Run("exiftool -a -G1 -s -u " + Quote(file));
  // "[IFD0]  Make  : Quillcam" gives IFD0, Make and Quillcam. The name cannot hold a space, so
  // colons in a value stay in the value. Lines of another shape, such as warnings merged in by
  // Run, are skipped.
  static const std::regex line(R"(^\[([^\]]+)\]\s+(\S+)\s*: ?(.*)$)");
  std::vector<Tag> tags;
  std::istringstream in(out);
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_match(text, m, line)) tags.push_back({m[1], m[2], m[3]});
  return tags;
}

// Takes the first match in exiftool's order, whatever its group. A missing tag and an empty one
// both give "".
std::string Value(const std::vector<Tag>& tags, const std::string& name) {
  for (const Tag& t : tags)
    if (t.name == name) return t.value;
  return {};
}

std::vector<std::string> Revealing(const std::vector<Tag>& tags) {
  // Parts of names, since these words come with prefixes and endings: "GPS" finds GPSLatitude and
  // GPSLongitudeRef.
  static const char* contains[] = {"GPS",       "Serial",   "Thumbnail", "Preview",
                                   "MakerNote", "Location", "Country",   "MPImage"};
  // Whole names only: as a part, "Creator" would also hit CreatorTool.
  static const char* exact[] = {"City",    "State",   "Province-State", "Artist",
                                "Creator", "By-line", "OwnerName",      "Sub-location"};
  std::vector<std::string> found;
  for (const Tag& t : tags) {
    // These groups describe the colour profile, the file on disk or exiftool itself. The rfind
    // with position 0 is a prefix test, so ICC_Profile and ICC-header are both passed over.
    if (t.group.rfind("ICC", 0) == 0 || t.group == "System" || t.group == "File" ||
        t.group == "ExifTool")
      continue;
    bool hit = false;
    for (const char* c : contains) hit |= t.name.find(c) != std::string::npos;
    for (const char* e : exact) hit |= t.name == e;
    if (hit) found.push_back("[" + t.group + "] " + t.name);
  }
  return found;
}

bool HasColourProfile(const std::vector<Tag>& tags) {
  for (const Tag& t : tags)
    if (t.group == "ICC_Profile") return true;
  return false;
}

Pixels Decode(const fs::path& file) {
  Start();
  Pixels px;
  Image image;
  image.p = vips_image_new_from_file(file.c_str(), nullptr);
  // A function with a result cannot use ASSERT, so a failure is noted here and the empty Pixels is
  // returned by hand.
  EXPECT_NE(image.p, nullptr) << file << ": " << vips_error_buffer();
  if (!image.p) return px;
  size_t size = 0;
  void* bytes = vips_image_write_to_memory(image.p, &size);
  EXPECT_NE(bytes, nullptr) << vips_error_buffer();
  if (!bytes) return px;
  px.width = image.p->Xsize;
  px.height = image.p->Ysize;
  px.bands = image.p->Bands;
  px.bytes.assign(static_cast<const char*>(bytes), size);
  // libvips allocated the buffer with GLib, so it is freed with g_free once copied.
  g_free(bytes);
  return px;
}

void SizeOf(const fs::path& file, int& width, int& height) {
  Start();
  Image image;
  image.p = vips_image_new_from_file(file.c_str(), nullptr);
  // On failure width and height keep what the caller put in them.
  ASSERT_NE(image.p, nullptr) << file << ": " << vips_error_buffer();
  width = image.p->Xsize;
  height = image.p->Ysize;
}

std::vector<double> ValuesAt(const fs::path& file, Corner corner) {
  Start();
  Image image;
  image.p = vips_image_new_from_file(file.c_str(), nullptr);
  EXPECT_NE(image.p, nullptr) << file << ": " << vips_error_buffer();
  if (!image.p) return {};
  const int w = image.p->Xsize, h = image.p->Ysize;
  // A sixteenth in from the edge, clear of the blur that scaling and JPEG leave at borders. At 480
  // wide x is 30 or 449, and a corner block is 120 wide.
  const int x = corner == kTopLeft || corner == kBottomLeft ? w / 16 : w - 1 - w / 16;
  const int y = corner == kTopLeft || corner == kTopRight ? h / 16 : h - 1 - h / 16;
  double* v = nullptr;
  int n = 0;
  if (vips_getpoint(image.p, &v, &n, x, y, nullptr) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  std::vector<double> out(v, v + n);
  g_free(v);
  return out;
}

// The limits are loose enough for JPEG loss and for red stored as P3. Grey means three nearly
// equal bands, so black and white count as 'g' too; fewer than three bands give '?'.
char ColourAt(const fs::path& file, Corner corner) {
  const std::vector<double> v = ValuesAt(file, corner);
  if (v.size() < 3) return '?';
  const double r = v[0], g = v[1], b = v[2];
  if (r > 170 && g < 100 && b < 100) return 'r';
  if (b > 170 && r < 100 && g < 100) return 'b';
  if (std::abs(r - g) < 40 && std::abs(g - b) < 40) return 'g';
  return '?';
}

// In a PNG the IHDR type is at byte 12, the width at 16, the height at 20 and the checksum at 29,
// big-endian. 3000 is written as 00 00 0B B8.
void LieAboutHeight(const fs::path& file, std::uint32_t height) {
  std::string png = testsupport::ReadFile(file);
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  for (int i = 0; i < 4; ++i) png[20 + i] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
  // The checksum covers the 4 type bytes and 13 data bytes. It must match the new height, or a
  // reader would reject the header before it missed any rows.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  testsupport::WriteFile(file, png);
}

void WriteBomb(const fs::path& file) {
  constexpr std::uint32_t kSide = 100000;
  // A row is 12,501 bytes, a piece 1,250,100, and 1,000 pieces make the picture. Both divisions
  // must come out even for the rows to add up to kSide.
  constexpr std::size_t kRow = 1 + kSide / 8, kRowsPerPiece = 100, kPieces = kSide / kRowsPerPiece;
  // Every row is its filter byte (0) and 12,500 zero bytes: all zeros. After
  // a full flush deflate starts afresh, so every piece after the first
  // compresses to the same bytes, which are repeated.
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  const std::string zeros(kRow * kRowsPerPiece, '\0');
  // Runs one step of the shared stream z. The output has room for the whole step, and what
  // avail_out leaves unused is cut off.
  auto deflateOnce = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // The first piece also holds the zlib header, so it cannot be the one repeated. A full flush
  // ends on a byte boundary, which lets pieces be joined as strings.
  const std::string first = deflateOnce(zeros, Z_FULL_FLUSH),
                    next = deflateOnce(zeros, Z_FULL_FLUSH);
  std::string last = deflateOnce("", Z_FINISH);
  deflateEnd(&z);
  last.resize(last.size() - 4);  // its checksum is of three pieces
  std::string idat = first;
  // Starts at 1 because the first piece is already in: 1 + 999 = 1,000.
  for (std::size_t i = 1; i < kPieces; ++i) idat += next;
  idat += last;
  // The Adler-32 of n zero bytes: a = 1, b = n.
  const std::uint64_t total = std::uint64_t{kRow} * kSide;
  // The total is 1,250,100,000 bytes; modulo 65521 that leaves 24841, so the checksum is
  // 0x61090001.
  const std::uint32_t adler = static_cast<std::uint32_t>((total % 65521) << 16 | 1);
  for (int shift : {24, 16, 8, 0}) idat.push_back(static_cast<char>((adler >> shift) & 0xFF));

  auto be32 = [](std::uint32_t v) {
    std::string s;
    for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> shift) & 0xFF));
    return s;
  };
  // The length counts the body alone, while the checksum runs over type and body.
  auto chunk = [&](const std::string& type, const std::string& body) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(body.size())) + type + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  // After width and height come bit depth 1 and colour type 0 (grey), then zeros for compression,
  // filter and interlace. The explicit length keeps the zero bytes.
  const std::string header = be32(kSide) + be32(kSide) + std::string("\x01\x00\x00\x00\x00", 5);
  std::ofstream out(file, std::ios::binary);
  out << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", header) << chunk("IDAT", idat)
      << chunk("IEND", "");
}

}  // namespace photos
