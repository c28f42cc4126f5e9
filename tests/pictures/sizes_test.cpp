// MakeWebSizes: the copies are upright, of the right size and format,
// without metadata, in sRGB; a picture that cannot or must not be decoded
// gets none, recorded once; a copy or record that is missing or stale is
// made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libheif/heif.h>

#include <chrono>
#include <cstring>

#include "photos.h"
#include "pictures/pictures.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using photos::Corner;
using photos::Quote;
using pictures::Sized;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The checks every copy passes: its name, size and format, no metadata.
void ExpectCopy(const fs::path& sized, const pictures::WebCopy& copy, const std::string& name,
                int width, int height, const std::string& type) {
  // The result's own fields are checked first, then the file itself, so a copy that differs from
  // what was reported fails too.
  EXPECT_EQ(copy.name, name);
  EXPECT_EQ(copy.width, width) << name;
  EXPECT_EQ(copy.height, height) << name;
  // Zeros make the size checks fail as well if SizeOf cannot open the copy.
  int w = 0, h = 0;
  photos::SizeOf(sized / copy.name, w, h);
  EXPECT_EQ(w, width) << name;
  EXPECT_EQ(h, height) << name;
  const auto tags = photos::ExifTool(sized / copy.name);
  // exiftool takes FileType from the content, so a wrong format under the right extension is
  // caught.
  EXPECT_EQ(photos::Value(tags, "FileType"), type) << name;
  if (type == "JPEG") {
    EXPECT_EQ(photos::Value(tags, "EncodingProcess"), "Progressive DCT, Huffman coding") << name;
  }
  // A list of what may stay, not of what must go: a group not named here fails, such as IFD0, an
  // XMP group or ICC_Profile. Composite holds values exiftool works out itself.
  for (const photos::Tag& t : tags)
    EXPECT_TRUE(t.group == "System" || t.group == "File" || t.group == "ExifTool" ||
                t.group == "Composite" || t.group == "JFIF" || t.group == "PNG" ||
                t.group == "PNG-pHYs" || t.group == "GIF")
        << name << ": [" << t.group << "] " << t.name;
}

// One row of the table below. Both corners are needed: orientations 1 and 5 each leave red at the
// top left, and only blue tells them apart. Orientation 6, a quarter turn clockwise, takes top
// left to top right and top right to bottom right.
struct Turn {
  int orientation;
  Corner red, blue;  // where the stored top-left and top-right corners are shown
};

// The eight orientations of Exif: where a picture's stored corners end up.
const Turn kTurns[] = {
    {1, photos::kTopLeft, photos::kTopRight},       {2, photos::kTopRight, photos::kTopLeft},
    {3, photos::kBottomRight, photos::kBottomLeft}, {4, photos::kBottomLeft, photos::kBottomRight},
    {5, photos::kTopLeft, photos::kBottomLeft},     {6, photos::kTopRight, photos::kBottomRight},
    {7, photos::kBottomRight, photos::kTopRight},   {8, photos::kBottomLeft, photos::kTopLeft},
};

// The orientation number begins the stored name, so the eight pictures and their copies share one
// directory without overwriting each other.
TEST(WebSizes, EveryOrientationIsTurnedUpright) {
  TempDir dir("qp-pictures");
  for (const Turn& t : kTurns) {
    SCOPED_TRACE("orientation " + std::to_string(t.orientation));
    const std::string stored = std::to_string(t.orientation) + ".photo.jpg";
    const fs::path file = dir / stored, sized = dir / "sized";
    // Longer than 1600, so both copies have to be scaled down: 2000 x 1000 becomes 1600 x 800 and
    // 480 x 240.
    photos::Write({.width = 2000, .height = 1000}, file, "[Q=90]");
    // Only the tag is written; the pixels stay as drawn, and turning them is left to MakeWebSizes.
    photos::AddMetadata(file, t.orientation);
    const pictures::SizesResult r = pictures::MakeWebSizes(file, sized);
    ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
    // Asserted because the copies are indexed below, the larger one first.
    ASSERT_EQ(r.copies.size(), 2u);
    // Orientations 5 to 8 swap the sides. The limit applies to the longer side, so the larger copy
    // is then 800 x 1600.
    const bool across = t.orientation >= 5;
    ExpectCopy(sized, r.copies[0], stored + ".1600.jpg", across ? 800 : 1600, across ? 1600 : 800,
               "JPEG");
    ExpectCopy(sized, r.copies[1], stored + ".480.jpg", across ? 240 : 480, across ? 480 : 240,
               "JPEG");
    // Size alone cannot tell a turn from its mirror image, or upright from upside down; the two
    // coloured corners can.
    for (const pictures::WebCopy& c : r.copies) {
      EXPECT_EQ(photos::ColourAt(sized / c.name, t.red), 'r') << c.name;
      EXPECT_EQ(photos::ColourAt(sized / c.name, t.blue), 'b') << c.name;
    }
  }
}

TEST(WebSizes, OtherFormatsAreTurnedByTheirOwnOrientation) {
  TempDir dir("qp-pictures");
  // Upright this is 500 x 1000, already under 1600. The larger copy keeps that size and is not
  // enlarged, though its name still says 1600.
  photos::Write({.width = 1000, .height = 500}, dir / "source.jpg");
  photos::AddMetadata(dir / "source.jpg", 6);
  for (const char* stored : {"21.photo.png", "22.photo.webp", "23.photo.tif"}) {
    SCOPED_TRACE(stored);
    // vips copy carries the orientation over to the new format and leaves the pixels unturned, so
    // each file still needs its turn.
    photos::Run("vips copy " + Quote(dir / "source.jpg") + " " + Quote(dir / stored));
    const pictures::SizesResult r = pictures::MakeWebSizes(dir / stored, dir / "sized");
    ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
    ExpectCopy(dir / "sized", r.copies[0], std::string(stored) + ".1600.jpg", 500, 1000, "JPEG");
    ExpectCopy(dir / "sized", r.copies[1], std::string(stored) + ".480.jpg", 240, 480, "JPEG");
    // Orientation 6 again: red at the top right, blue at the bottom right.
    EXPECT_EQ(photos::ColourAt(dir / "sized" / r.copies[1].name, photos::kTopRight), 'r');
    EXPECT_EQ(photos::ColourAt(dir / "sized" / r.copies[1].name, photos::kBottomRight), 'b');
  }
}

TEST(WebSizes, AWideColourPictureIsConvertedToSrgb) {
  TempDir dir("qp-pictures");
  const fs::path file = dir / "30.p3.jpg";
  photos::Write({.width = 1200, .height = 600, .p3 = true}, file, "[Q=95]");
  // Without a profile in the source the comparison below would prove nothing about conversion.
  ASSERT_TRUE(photos::HasColourProfile(photos::ExifTool(file)));
  const pictures::SizesResult r = pictures::MakeWebSizes(file, dir / "sized");
  ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
  // Pure sRGB red is stored in P3 with some green; the untagged copy, read
  // as sRGB, has it back.
  const auto stored = photos::ValuesAt(file, photos::kTopLeft);
  const auto copy = photos::ValuesAt(dir / "sized" / r.copies[0].name, photos::kTopLeft);
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_EQ(copy.size(), 3u);
  // Full sRGB red is about 234, 51, 35 in Display P3, so green above 30 shows that the stored
  // numbers really are P3.
  EXPECT_GT(stored[1], 30);
  // Had the profile been dropped without converting, the copy would keep the source's green of
  // about 51.
  EXPECT_LT(copy[1], stored[1] - 20);
  // Red has to rise too, from about 234 back towards 255.
  EXPECT_GT(copy[0], 240);
  // The source is under 1600 wide, so the larger copy keeps 1200 x 600. The group check in
  // ExpectCopy also makes sure that no profile is left in it.
  ExpectCopy(dir / "sized", r.copies[0], "30.p3.jpg.1600.jpg", 1200, 600, "JPEG");
}

TEST(WebSizes, TransparencyKeepsItsFormatAndAnOpaquePictureBecomesJpeg) {
  TempDir dir("qp-pictures");
  // One source picture and the format its copies should have. The scene's transparent flag also
  // decides whether the copy's alpha is looked at.
  struct Case {
    const char* stored;
    photos::Scene scene;
    const char* copy;  // the extension and exiftool's type of the copies
    const char* type;
  };
  // The second case has an alpha band that is 255 throughout, so the choice must rest on the alpha
  // values and not on the band being there. A transparent WebP gets PNG copies, while a
  // transparent GIF stays a GIF.
  const Case cases[] = {
      {"40.clear.png",
       {.width = 2000, .height = 1000, .alpha = true, .transparent = true},
       "png",
       "PNG"},
      {"41.opaque.png", {.width = 2000, .height = 1000, .alpha = true}, "jpg", "JPEG"},
      {"42.clear.gif",
       {.width = 2000, .height = 1000, .alpha = true, .transparent = true},
       "gif",
       "GIF"},
      {"43.opaque.gif", {.width = 2000, .height = 1000}, "jpg", "JPEG"},
      {"44.clear.webp",
       {.width = 2000, .height = 1000, .alpha = true, .transparent = true},
       "png",
       "PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The extension alone picks the saver here, with its default options.
    photos::Write(c.scene, dir / c.stored);
    const pictures::SizesResult r = pictures::MakeWebSizes(dir / c.stored, dir / "sized");
    ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
    ExpectCopy(dir / "sized", r.copies[0], std::string(c.stored) + ".1600." + c.copy, 1600, 800,
               c.type);
    ExpectCopy(dir / "sized", r.copies[1], std::string(c.stored) + ".480." + c.copy, 480, 240,
               c.type);
    // On the 480 x 240 copy the sample is at 449, 224, inside the transparent quarter that starts
    // at 240, 120.
    if (c.scene.transparent) {
      const auto v = photos::ValuesAt(dir / "sized" / r.copies[1].name, photos::kBottomRight);
      // Guards v[3]: a copy that lost its alpha has three bands.
      ASSERT_EQ(v.size(), 4u);
      EXPECT_EQ(v[3], 0) << "the transparent part is opaque";
    }
  }
}

TEST(WebSizes, AHeifGetsJpegCopies) {
  // The skip returns from the test, so nothing below runs without the encoder.
  if (!photos::HaveProgram("heif-enc")) GTEST_SKIP() << "heif-enc (libheif-examples) is missing";
  TempDir dir("qp-pictures");
  // The scene goes through a JPEG that heif-enc can read. It has no orientation, so the expected
  // copies lie across like the source.
  photos::Write({.width = 2000, .height = 1000}, dir / "source.jpg", "[Q=95]");
  photos::Run("heif-enc -q 70 " + Quote(dir / "source.jpg") + " -o " +
              Quote(dir / "50.photo.heic"));
  const pictures::SizesResult r = pictures::MakeWebSizes(dir / "50.photo.heic", dir / "sized");
  ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
  ExpectCopy(dir / "sized", r.copies[0], "50.photo.heic.1600.jpg", 1600, 800, "JPEG");
  ExpectCopy(dir / "sized", r.copies[1], "50.photo.heic.480.jpg", 480, 240, "JPEG");
  EXPECT_EQ(photos::ColourAt(dir / "sized" / r.copies[1].name, photos::kTopLeft), 'r');
}

// A phone's HEIF: the picture is stored as the sensor saw it, an irot box
// tells readers to turn it a quarter, and its Exif block says the same
// (Orientation 6) for the record. libheif turns it on decoding; a copy
// turned again by the Exif orientation would lie on its side.
std::string WriteTurnedHeif(const fs::path& file, const photos::Pixels& stored) {
  // The handles made later start as null, so each failure can fall through to the one clean-up at
  // the end, which releases just what was made.
  heif_context* context = heif_context_alloc();
  heif_image* image = nullptr;
  heif_encoder* encoder = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_image_handle* handle = nullptr;
  std::string error;
  // Keeps the first error and returns false from then on, even if a later call succeeds. The text
  // is copied at once into a string of our own.
  auto check = [&](heif_error e) {
    if (e.code != heif_error_Ok && error.empty()) error = e.message;
    return error.empty();
  };
  // The && matters: a plane is added only to an image that was created. The image is 8-bit
  // interleaved RGB, so the stored pixels must have three bands.
  if (check(heif_image_create(stored.width, stored.height, heif_colorspace_RGB,
                              heif_chroma_interleaved_RGB, &image)) &&
      check(
          heif_image_add_plane(image, heif_channel_interleaved, stored.width, stored.height, 8))) {
    // libheif may pad its rows, so the stride can exceed the 6,000 bytes of a 2000-pixel row. The
    // source rows are packed tightly, hence one copy per row with a different step on each side.
    int stride = 0;
    uint8_t* rows = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const size_t row = static_cast<size_t>(stored.width) * 3;
    for (int y = 0; y < stored.height; ++y)
      std::memcpy(rows + static_cast<size_t>(y) * stride, stored.bytes.data() + y * row, row);
  }
  // Encoding starts only if the image was built and filled; otherwise the first error stands.
  if (error.empty() &&
      check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder))) {
    heif_encoder_set_lossy_quality(encoder, 80);
    // Records the turn as a transform in the file; the pixels handed to the encoder stay unturned.
    options->image_orientation = heif_orientation_rotate_90_cw;
    if (check(heif_context_encode_image(context, image, encoder, options, &handle))) {
      // A TIFF structure of one folder with one field: Orientation 6.
      static const char kExif[] =
          "II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
          "\0\0\0\0";
      // The - 1 leaves off the zero byte that C++ adds to the literal. The block is attached to
      // the encoded picture's handle, so this must follow the encoding and precede the writing.
      check(heif_context_add_exif_metadata(context, handle, kExif, sizeof kExif - 1));
      check(heif_context_write_to_file(context, file.c_str()));
    }
  }
  // Handles that may still be null are tested first; the options and the context were allocated at
  // the top and are freed on each path.
  if (handle) heif_image_handle_release(handle);
  if (encoder) heif_encoder_release(encoder);
  if (image) heif_image_release(image);
  heif_encoding_options_free(options);
  heif_context_free(context);
  return error;
}

TEST(WebSizes, AHeifIsTurnedByItsOwnTransformOnce) {
  TempDir dir("qp-pictures");
  // PNG is lossless, so the pixels handed to the HEIF encoder are exactly those drawn.
  photos::Write({.width = 2000, .height = 1000}, dir / "scene.png");
  const photos::Pixels stored = photos::Decode(dir / "scene.png");
  // WriteTurnedHeif copies width * 3 bytes per row and would misread another band count.
  ASSERT_EQ(stored.bands, 3);
  const fs::path heif = dir / "51.phone.heic";
  const std::string error = WriteTurnedHeif(heif, stored);
  // A missing encoder is known only by libheif's message, so its wording decides the skip. Another
  // error fails at the assertion below.
  if (error.find("Unsupported") != std::string::npos || error.find("encoder") != std::string::npos)
    GTEST_SKIP() << "libheif has no HEVC encoder here: " << error;
  ASSERT_EQ(error, "");
  // Makes sure the Exif block is really there and readable; without it a second turn could not
  // happen and the test would pass for nothing.
  ASSERT_EQ(photos::Value(photos::ExifTool(heif), "Orientation"), "Rotate 90 CW");

  const pictures::SizesResult r = pictures::MakeWebSizes(heif, dir / "sized");
  ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
  ASSERT_EQ(r.copies.size(), 2u);
  // One turn makes 2000 x 1000 into 1000 x 2000, scaled to 800 x 1600. A second turn would give
  // 1600 x 800 and fail here.
  ExpectCopy(dir / "sized", r.copies[0], "51.phone.heic.1600.jpg", 800, 1600, "JPEG");
  ExpectCopy(dir / "sized", r.copies[1], "51.phone.heic.480.jpg", 240, 480, "JPEG");
  for (const pictures::WebCopy& c : r.copies) {
    // A quarter turn clockwise: the stored top-left corner is at the top
    // right, the stored top-right one at the bottom right.
    EXPECT_EQ(photos::ColourAt(dir / "sized" / c.name, photos::kTopRight), 'r') << c.name;
    EXPECT_EQ(photos::ColourAt(dir / "sized" / c.name, photos::kBottomRight), 'b') << c.name;
  }
}

TEST(WebSizes, APictureThatCannotOrMustNotBeDecodedGetsNoneAndThatIsRecordedOnce) {
  TempDir dir("qp-pictures");
  const fs::path sized = dir / "sized";
  photos::Write({.width = 2000, .height = 1000}, dir / "whole.jpg", "[Q=95]");
  const std::string jpeg = ReadFile(dir / "whole.jpg");
  // Half of the file keeps the JPEG header, so it still looks like a picture and fails only once
  // its data runs out.
  WriteFile(dir / "60.cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  photos::WriteBomb(dir / "61.bomb.png");
  // The header says 3,000 rows; the data holds 30.
  photos::Write({.width = 4000, .height = 30}, dir / "62.lies.png");
  photos::LieAboutHeight(dir / "62.lies.png", 3000);
  // One frame of 400 x 200, used twice for the animation.
  photos::Write({.width = 400, .height = 200, .alpha = true}, dir / "frame.png");
  // arrayjoin takes its inputs as one argument separated by spaces, so both paths are quoted
  // together. One across stacks them into 400 x 400.
  photos::Run("vips arrayjoin " +
              Quote((dir / "frame.png").string() + " " + (dir / "frame.png").string()) + " " +
              Quote(dir / "animated.v") + " --across 1");
  // A page height of 200 cuts the 400 rows into two frames, which makes the GIF animated.
  photos::Run("vips copy " + Quote(dir / "animated.v") + " " +
              Quote(dir / "63.anim.gif[page-height=200]"));

  // The stored name and a piece of the reason that the result's detail must contain.
  struct Case {
    const char* stored;
    const char* why;
  };
  for (const Case& c :
       {Case{"60.cut.jpg", "cannot be decoded"}, Case{"61.bomb.png", "more than 50 million"},
        Case{"62.lies.png", "cannot be decoded"}, Case{"63.anim.gif", "animated"}}) {
    SCOPED_TRACE(c.stored);
    // Must be true first, or the false after the attempt would not show that the attempt was
    // recorded.
    ASSERT_TRUE(pictures::NeedsWebSizes(dir / c.stored, sized));
    const auto start = std::chrono::steady_clock::now();
    const pictures::SizesResult r = pictures::MakeWebSizes(dir / c.stored, sized);
    EXPECT_EQ(r.outcome, Sized::kNone) << r.detail;
    // The reason is checked as well as the outcome, so that a picture refused on other grounds
    // does not pass. The bomb's 100,000 x 100,000 pixels are ten billion, against a limit of 50
    // million.
    EXPECT_NE(r.detail.find(c.why), std::string::npos) << r.detail;
    // Never near the time a decode of ten billion pixels would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(r.copies.empty());
    EXPECT_TRUE(pictures::ReadWebSizes(dir / c.stored, sized).empty());
    // Recorded: a later pass does not try again.
    EXPECT_FALSE(pictures::NeedsWebSizes(dir / c.stored, sized));
  }
  // Just the records may be left: a copy written before the failure, or a temporary file, would
  // have another extension.
  for (const auto& entry : fs::directory_iterator(sized))
    EXPECT_EQ(entry.path().extension(), ".sizes") << entry.path();
}

TEST(WebSizes, ANameThatLiesIsNamedFromTheStoredNameAndTextIsNoPicture) {
  TempDir dir("qp-pictures");
  photos::Write({.width = 2000, .height = 1000}, dir / "real.png");
  // The content is still PNG, while the name claims JPEG. The copies' names are built from the
  // whole stored name, extension included.
  fs::rename(dir / "real.png", dir / "70.photo.jpg");
  const pictures::SizesResult r = pictures::MakeWebSizes(dir / "70.photo.jpg", dir / "sized");
  ASSERT_EQ(r.outcome, Sized::kMade) << r.detail;
  ExpectCopy(dir / "sized", r.copies[0], "70.photo.jpg.1600.jpg", 1600, 800, "JPEG");

  // Text is told from a picture by its content, so nothing is to be made and no record is written,
  // unlike for a picture that fails to decode.
  WriteFile(dir / "71.note.jpg", "<script>alert(1)</script>\n");
  EXPECT_FALSE(pictures::NeedsWebSizes(dir / "71.note.jpg", dir / "sized"));
  EXPECT_EQ(pictures::MakeWebSizes(dir / "71.note.jpg", dir / "sized").outcome,
            Sized::kNotAPicture);
  EXPECT_FALSE(fs::exists(dir / "sized" / "71.note.jpg.sizes"));

  // The link points to a picture that was converted just above, so the refusal is due to the link
  // and not to what it leads to.
  fs::create_symlink(dir / "70.photo.jpg", dir / "72.link.jpg");
  EXPECT_EQ(pictures::MakeWebSizes(dir / "72.link.jpg", dir / "sized").outcome, Sized::kFailed);
  // A link is not reported as work to do either, so a pass that asks first will not keep running
  // into it.
  EXPECT_FALSE(pictures::NeedsWebSizes(dir / "72.link.jpg", dir / "sized"));
  EXPECT_FALSE(fs::exists(dir / "sized" / "72.link.jpg.sizes"));
}

TEST(WebSizes, WhatIsMissingOrStaleIsMadeAgainAndLeftoversGo) {
  TempDir dir("qp-pictures");
  const fs::path file = dir / "80.photo.jpg", sized = dir / "sized";
  photos::Write({.width = 2000, .height = 1000}, file);
  // Nothing has been made yet; each later step breaks one thing, expects true here again, and
  // repairs it.
  ASSERT_TRUE(pictures::NeedsWebSizes(file, sized));
  ASSERT_EQ(pictures::MakeWebSizes(file, sized).outcome, Sized::kMade);
  EXPECT_FALSE(pictures::NeedsWebSizes(file, sized));
  EXPECT_EQ(pictures::ReadWebSizes(file, sized).size(), 2u);

  // A copy gone: the page falls back to the original until a pass makes it.
  fs::remove(sized / "80.photo.jpg.480.jpg");
  // One of the two copies is still there, but the set counts as a whole: ReadWebSizes gives
  // nothing rather than the copy that remains.
  EXPECT_TRUE(pictures::NeedsWebSizes(file, sized));
  EXPECT_TRUE(pictures::ReadWebSizes(file, sized).empty());
  ASSERT_EQ(pictures::MakeWebSizes(file, sized).outcome, Sized::kMade);
  EXPECT_FALSE(pictures::NeedsWebSizes(file, sized));

  // The published file replaced (stripped, or another picture): its copies
  // are of what it was.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1700000000 seconds and
  // 5 nanoseconds. Content and size do not change, so the file's times are what gives the
  // replacement away.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(pictures::NeedsWebSizes(file, sized));
  ASSERT_EQ(pictures::MakeWebSizes(file, sized).outcome, Sized::kMade);

  // A record cut short by a kill, or one that names a path, is no record.
  const std::string record = ReadFile(sized / "80.photo.jpg.sizes");
  for (const std::string& bad :
       {record.substr(0, record.size() / 2), record + "copy 480 480 240 ../../etc/passwd\n",
        std::string("garbage\n")}) {
    // Each bad text replaces the whole record while both copies stay in place, so only the record
    // can be the cause. The second one is a good record with one line added, which shows that a
    // single bad line spoils it all.
    WriteFile(sized / "80.photo.jpg.sizes", bad);
    EXPECT_TRUE(pictures::NeedsWebSizes(file, sized)) << bad;
    EXPECT_TRUE(pictures::ReadWebSizes(file, sized).empty()) << bad;
  }
  ASSERT_EQ(pictures::MakeWebSizes(file, sized).outcome, Sized::kMade);
  // The source has not changed since record was read, so making the copies again must give the
  // same text byte for byte.
  EXPECT_EQ(ReadFile(sized / "80.photo.jpg.sizes"),
            record.substr(0, record.find("source")) + record.substr(record.find("source")));

  // What a killed run left under a temporary name goes; nothing else does.
  WriteFile(sized / ".quillpost3-pictures-Ab12Cd", "half a copy");
  // Leftovers are planted both among the copies and beside the published file, and each directory
  // is cleaned by its own call.
  WriteFile(dir / ".quillpost3-pictures-Ef34Gh", "half a picture");
  pictures::RemoveLeftovers(sized);
  pictures::RemoveLeftovers(dir.path());
  EXPECT_FALSE(fs::exists(sized / ".quillpost3-pictures-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir / ".quillpost3-pictures-Ef34Gh"));
  EXPECT_TRUE(fs::exists(file));
  // Needs the record and both copies intact, so it shows that the clean-up took none of them.
  EXPECT_EQ(pictures::ReadWebSizes(file, sized).size(), 2u);
}

TEST(WebSizes, CopiesTakeThePublishedFilesPermissions) {
  TempDir dir("qp-pictures");
  const fs::path file = dir / "90.photo.jpg";
  photos::Write({.width = 1000, .height = 500}, file);
  ::chmod(file.c_str(), 0640);
  // The source was set to 0640 beforehand. That is neither the 0600 of a file from mkstemp nor the
  // 0644 of a common umask, so a match can hardly come from a default.
  const pictures::SizesResult r = pictures::MakeWebSizes(file, dir / "sized");
  ASSERT_EQ(r.outcome, Sized::kMade);
  for (const std::string& name :
       {r.copies[0].name, r.copies[1].name, std::string("90.photo.jpg.sizes")}) {
    // The record is checked along with the copies, as it must have the same permissions.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sized" / name).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

}  // namespace
