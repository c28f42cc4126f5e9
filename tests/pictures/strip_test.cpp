// StripMetadata against an outside reader: exiftool finds no location,
// serial number, owner, maker note, thumbnail or preview in what is left, and
// the orientation, the time taken, the title and the colour profile as they
// were; libvips decodes the same pixels before and after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "photos.h"
#include "pictures/pictures.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using photos::Quote;
using photos::Run;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Segment(char code, const std::string& body) {
  const std::size_t n = body.size() + 2;
  return std::string{'\xFF', code, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
}

// What phones and editors put beside the Exif block: a maker's own segment,
// a multi-picture index, Photoshop's resources with their thumbnail, and a
// preview appended after the end of the picture.
void AddPhoneSegments(const fs::path& jpeg, const fs::path& preview) {
  const std::string d = ReadFile(jpeg), p = ReadFile(preview);
  std::string thumb = std::string(28, '\0') + p;
  if (thumb.size() % 2) thumb.push_back('\0');
  const std::uint32_t size = static_cast<std::uint32_t>(28 + p.size());
  std::string irb = std::string("Photoshop 3.0\0", 14) + "8BIM" + std::string("\x04\x0C\0\0", 4);
  for (int shift : {24, 16, 8, 0}) irb.push_back(static_cast<char>((size >> shift) & 0xFF));
  irb += thumb;
  const std::string vendor = Segment('\xE5', "QUILL SERIAL 4411-0937");
  const std::string mpf = Segment('\xE2', std::string("MPF\0II*\0\x08\0\0\0\0\0\0\0\0\0", 18));
  // Photoshop's segments come in a row, as Photoshop writes them.
  std::size_t at = d.find("\xFF\xED");
  at = at == std::string::npos ? 2
                               : at + 2 +
                                     ((static_cast<unsigned char>(d[at + 2]) << 8) |
                                      static_cast<unsigned char>(d[at + 3]));
  WriteFile(jpeg, d.substr(0, 2) + vendor + mpf + d.substr(2, at - 2) + Segment('\xED', irb) +
                      d.substr(at) + p + "QUILL-TRAILER");
}

// A photo as a phone or an editor leaves it, in one format.
struct Case {
  const char* name;
  const char* file;  // the stored name
  std::function<void(const fs::path& dir, const fs::path& file)> make;
  bool profile;  // the source has a colour profile
};

// The JPEG the other formats are made from: a P3 scene, every field of
// AddMetadata, a thumbnail in its Exif block.
void MakeJpeg(const fs::path& file, int orientation) {
  photos::Write({.p3 = true}, file, "[Q=90]");
  photos::AddMetadata(file, orientation);
  const fs::path thumb = file.parent_path() / (file.stem().string() + "-thumb.jpg");
  photos::Write({.width = 160, .height = 80}, thumb);
  Run("exiv2 -it " + Quote(file));
  fs::remove(thumb);
}

const Case kCases[] = {
    {"Jpeg", "12.photo.jpg",
     [](const fs::path& dir, const fs::path& file) {
       MakeJpeg(file, 6);
       photos::Write({.width = 320, .height = 160}, dir / "preview.jpg");
       AddPhoneSegments(file, dir / "preview.jpg");
     },
     true},
    {"PngWithExifChunk", "13.photo.png",
     [](const fs::path& dir, const fs::path& file) {
       MakeJpeg(dir / "source.jpg", 6);
       Run("vips copy " + Quote(dir / "source.jpg") + " " + Quote(file));
     },
     true},
    {"PngWithTextChunks", "14.photo.png",
     [](const fs::path&, const fs::path& file) {
       photos::Write({.p3 = true}, file);
       photos::AddMetadata(file, 8);
     },
     true},
    {"Webp", "15.photo.webp",
     [](const fs::path& dir, const fs::path& file) {
       MakeJpeg(dir / "source.jpg", 3);
       Run("vips copy " + Quote(dir / "source.jpg") + " " + Quote(file.string() + "[Q=90]"));
     },
     true},
    {"Tiff", "16.photo.tif",
     [](const fs::path&, const fs::path& file) {
       photos::Write({.p3 = true}, file);
       photos::AddMetadata(file, 6);
     },
     true},
    {"Heic", "17.photo.heic",
     [](const fs::path& dir, const fs::path& file) {
       MakeJpeg(dir / "source.jpg", 6);
       Run("heif-enc -q 60 " + Quote(dir / "source.jpg") + " -o " + Quote(file));
     },
     false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StripFormat : public ::testing::TestWithParam<Case> {};

TEST_P(StripFormat, LeavesNothingThatLocatesOrIdentifiesAndTheSamePixels) {
  const Case& c = GetParam();
  if (std::string(c.name) == "Heic" && !photos::HaveProgram("heif-enc"))
    GTEST_SKIP() << "heif-enc (libheif-examples) is not installed";
  TempDir dir("qp-pictures");
  const fs::path file = dir / c.file;
  c.make(dir.path(), file);
  ASSERT_FALSE(HasFailure());
  ::chmod(file.c_str(), 0640);

  const auto before = photos::ExifTool(file);
  const auto revealing = photos::Revealing(before);
  // The photo carries what must go, so that the check below can fail.
  ASSERT_FALSE(revealing.empty());
  ASSERT_NE(std::find_if(revealing.begin(), revealing.end(),
                         [](const std::string& t) { return t.find("GPS") != std::string::npos; }),
            revealing.end());
  const photos::Pixels pixels = photos::Decode(file);
  ASSERT_GT(pixels.bytes.size(), 0u);

  const pictures::StripResult r = pictures::StripMetadata(file);
  ASSERT_EQ(r.outcome, pictures::Stripped::kRemoved) << r.detail;
  EXPECT_NE(r.detail.find("location"), std::string::npos) << r.detail;

  const auto after = photos::ExifTool(file);
  EXPECT_EQ(photos::Revealing(after), std::vector<std::string>{}) << "before: " << revealing.size();
  for (const char* kept : {"Orientation", "DateTimeOriginal", "Title"}) {
    EXPECT_NE(photos::Value(before, kept), "") << kept;
    EXPECT_EQ(photos::Value(after, kept), photos::Value(before, kept)) << kept;
  }
  EXPECT_EQ(photos::HasColourProfile(after), photos::HasColourProfile(before));
  if (c.profile) {
    EXPECT_TRUE(photos::HasColourProfile(after));
  }
  const photos::Pixels again = photos::Decode(file);
  EXPECT_EQ(again.width, pixels.width);
  EXPECT_EQ(again.height, pixels.height);
  EXPECT_TRUE(again.bytes == pixels.bytes) << "the decoded pixels differ";

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".quillpost3", 0), 0u) << entry.path();

  // A second run finds nothing and leaves the file as it is.
  const std::string stripped = ReadFile(file);
  const pictures::StripResult second = pictures::StripMetadata(file);
  EXPECT_EQ(second.outcome, pictures::Stripped::kNothingToRemove) << second.detail;
  EXPECT_TRUE(ReadFile(file) == stripped);
}

INSTANTIATE_TEST_SUITE_P(Formats, StripFormat, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StripJpeg, DropsTheMakersSegmentsAndWhatFollowsThePictureAndKeepsTheCaption) {
  TempDir dir("qp-pictures");
  const fs::path file = dir / "3.photo.jpg";
  MakeJpeg(file, 1);
  photos::Write({.width = 320, .height = 160}, dir / "preview.jpg");
  AddPhoneSegments(file, dir / "preview.jpg");
  ASSERT_NE(ReadFile(file).find("QUILL SERIAL"), std::string::npos);
  ASSERT_EQ(pictures::StripMetadata(file).outcome, pictures::Stripped::kRemoved);
  const std::string d = ReadFile(file);
  for (const std::string& gone :
       std::vector<std::string>{"QUILL SERIAL", "QUILL-TRAILER", std::string("MPF\0", 4),
                                std::string("8BIM\x04\x0C", 6), "4411-0937", "Taro", "Kyoto"})
    EXPECT_EQ(d.find(gone), std::string::npos) << gone;
  EXPECT_EQ(d.substr(d.size() - 2), "\xFF\xD9");
  const auto tags = photos::ExifTool(file);
  EXPECT_EQ(photos::Value(tags, "Caption-Abstract"), "Cherry blossom");
  EXPECT_EQ(photos::Value(tags, "Make"), "Quillcam");
}

TEST(StripBroken, ATruncatedPictureKeepsWhatArrivedAndAHeaderCutShortIsRefused) {
  TempDir dir("qp-pictures");
  const fs::path whole = dir / "whole.jpg";
  photos::Write({.width = 1200, .height = 800}, whole, "[Q=95]");
  photos::AddMetadata(whole, 1);
  const std::string bytes = ReadFile(whole);

  const fs::path cut = dir / "4.cut.jpg";
  WriteFile(cut, bytes.substr(0, bytes.size() * 6 / 10));
  const photos::Pixels pixels = photos::Decode(cut);
  const pictures::StripResult r = pictures::StripMetadata(cut);
  EXPECT_EQ(r.outcome, pictures::Stripped::kRemoved) << r.detail;
  EXPECT_NE(r.detail.find("ends early"), std::string::npos) << r.detail;
  EXPECT_EQ(photos::Revealing(photos::ExifTool(cut)), std::vector<std::string>{});
  // The coded data is what arrived, up to its last byte.
  const std::string after = ReadFile(cut);
  EXPECT_EQ(after.substr(after.size() - 4096), bytes.substr(bytes.size() * 6 / 10 - 4096, 4096));
  EXPECT_TRUE(photos::Decode(cut).bytes == pixels.bytes);

  const fs::path header = dir / "5.header.jpg";
  WriteFile(header, bytes.substr(0, 200));
  const pictures::StripResult h = pictures::StripMetadata(header);
  EXPECT_EQ(h.outcome, pictures::Stripped::kFailed);
  EXPECT_FALSE(h.detail.empty());
  EXPECT_EQ(ReadFile(header), bytes.substr(0, 200));
}

TEST(StripInput, IsToldByItsBytesAndNeverFollowsALink) {
  TempDir dir("qp-pictures");
  // A PNG under a JPEG's name is stripped as the PNG it is.
  const fs::path lying = dir / "6.photo.jpg";
  photos::Write({}, dir / "real.png");
  photos::AddMetadata(dir / "real.png", 1);
  fs::rename(dir / "real.png", lying);
  const pictures::StripResult png = pictures::StripMetadata(lying);
  EXPECT_EQ(png.outcome, pictures::Stripped::kRemoved) << png.detail;
  EXPECT_EQ(png.format, "PNG");
  EXPECT_EQ(photos::Revealing(photos::ExifTool(lying)), std::vector<std::string>{});

  // Text under a picture's name, an empty file and a GIF are left as they are.
  struct Left {
    const char* name;
    std::string bytes;
  };
  for (const Left& l :
       {Left{"7.note.jpg", "<html><body>hello</body></html>\n"}, Left{"8.empty.png", ""}}) {
    WriteFile(dir / l.name, l.bytes);
    EXPECT_EQ(pictures::StripMetadata(dir / l.name).outcome, pictures::Stripped::kNotAPicture);
    EXPECT_EQ(ReadFile(dir / l.name), l.bytes);
  }
  photos::Write({}, dir / "9.anim.gif");
  const std::string gif = ReadFile(dir / "9.anim.gif");
  EXPECT_EQ(pictures::StripMetadata(dir / "9.anim.gif").outcome, pictures::Stripped::kNotAPicture);
  EXPECT_EQ(ReadFile(dir / "9.anim.gif"), gif);

  // Formats that are not rewritten are not read either: a Photoshop file
  // may carry a location and is refused, a video is no picture.
  // Photoshop's header: version 1, one channel, 400 x 800, 8 bits, grey.
  WriteFile(dir / "12.layers.psd",
            std::string("8BPS\0\x01\0\0\0\0\0\0\0\x01\0\0\x01\x90\0\0\x03\x20\0\x08\0\x01", 26) +
                std::string(64, '\0'));
  const pictures::StripResult psd = pictures::StripMetadata(dir / "12.layers.psd");
  EXPECT_EQ(psd.outcome, pictures::Stripped::kFailed) << psd.detail;
  EXPECT_EQ(psd.format, "Photoshop");
  const std::string movie = std::string(
                                "\0\0\0\x18"
                                "ftypqt  \0\0\x02\0qt  \0\0\0\0",
                                24) +
                            std::string("\0\0\0\x08mdat", 8);
  WriteFile(dir / "13.clip.mov", movie);
  EXPECT_EQ(pictures::StripMetadata(dir / "13.clip.mov").outcome, pictures::Stripped::kNotAPicture);
  EXPECT_EQ(ReadFile(dir / "13.clip.mov"), movie);

  // A link under a stored name is refused; what it points to stays.
  MakeJpeg(dir / "target.jpg", 1);
  const std::string target = ReadFile(dir / "target.jpg");
  fs::create_symlink(dir / "target.jpg", dir / "10.link.jpg");
  const pictures::StripResult link = pictures::StripMetadata(dir / "10.link.jpg");
  EXPECT_EQ(link.outcome, pictures::Stripped::kFailed);
  EXPECT_NE(link.detail.find("symbolic link"), std::string::npos) << link.detail;
  EXPECT_TRUE(fs::is_symlink(dir / "10.link.jpg"));
  EXPECT_TRUE(ReadFile(dir / "target.jpg") == target);

  // The bomb's header claims ten billion pixels; stripping reads none.
  photos::WriteBomb(dir / "11.bomb.png");
  const std::string bomb = ReadFile(dir / "11.bomb.png");
  EXPECT_LT(bomb.size(), 4u << 20);
  EXPECT_EQ(pictures::StripMetadata(dir / "11.bomb.png").outcome,
            pictures::Stripped::kNothingToRemove);
  EXPECT_TRUE(ReadFile(dir / "11.bomb.png") == bomb);
}

}  // namespace
