// The heavy halves of the pictures as modules: a program maps exiv2 and
// libheif only once it strips a file, libvips only once it sizes a picture,
// and a module that cannot be loaded fails the call, touches nothing, and
// is looked for again by the next call.
#include <gtest/gtest.h>

#include "module.h"
#include "photos.h"
#include "pictures/pictures.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using photos::Quote;
using pictures::Sized;
using pictures::Stripped;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The modules are looked for in one folder while it lives, then where the
// program's own are again.
struct LookingIn {
  explicit LookingIn(const fs::path& folder) { pictures::module::LookIn(folder); }
  ~LookingIn() { pictures::module::LookIn({}); }
};

TEST(PictureModules, OneThatCannotBeLoadedFailsTheCallTouchesNothingAndIsLookedForAgain) {
  TempDir dir("qp-modules");
  const fs::path photo = dir / "1.photo.jpg", sized = dir / pictures::kSizedFolder;
  photos::Write({}, photo);
  photos::AddMetadata(photo, 6);
  const std::string received = ReadFile(photo);
  const fs::path none = dir / "none", broken = dir / "broken";
  fs::create_directories(none);
  fs::create_directories(broken);
  WriteFile(broken / pictures::module::kStripModule, "not a library\n");
  WriteFile(broken / pictures::module::kSizesModule, "not a library\n");
  struct Case {
    fs::path folder;
    std::string says;
  };
  for (const Case& c : {Case{none, "is not installed"}, Case{broken, "cannot be loaded"}}) {
    LookingIn in(c.folder);
    const pictures::StripResult s = pictures::StripMetadata(photo);
    EXPECT_EQ(s.outcome, Stripped::kFailed) << c.says;
    EXPECT_NE(s.detail.find(pictures::module::kStripModule), std::string::npos) << s.detail;
    EXPECT_NE(s.detail.find(c.says), std::string::npos) << s.detail;
    EXPECT_EQ(ReadFile(photo), received) << c.says;
    // Failed, not "none": nothing is recorded, and a later pass tries again.
    const pictures::SizesResult z = pictures::MakeWebSizes(photo, sized);
    EXPECT_EQ(z.outcome, Sized::kFailed) << c.says;
    EXPECT_NE(z.detail.find(pictures::module::kSizesModule), std::string::npos) << z.detail;
    EXPECT_NE(z.detail.find(c.says), std::string::npos) << z.detail;
    EXPECT_TRUE(pictures::NeedsWebSizes(photo, sized)) << c.says;
  }
  // The program's own modules, found again by the next calls.
  EXPECT_EQ(pictures::StripMetadata(photo).outcome, Stripped::kRemoved);
  EXPECT_TRUE(photos::Revealing(photos::ExifTool(photo)).empty());
  EXPECT_EQ(pictures::MakeWebSizes(photo, sized).outcome, Sized::kMade);
  EXPECT_FALSE(pictures::NeedsWebSizes(photo, sized));
}

TEST(PictureModules, TheProgramsLinkNoneOfThePictureLibraries) {
  for (const char* program : {"Quillpost3", "quillpost3-pictures", "quillpost3-display"}) {
    const std::string linked = photos::Run("ldd " + Quote(testsupport::BinDir() / program));
    ASSERT_NE(linked.find("libc.so"), std::string::npos) << program << ": " << linked;
    for (const char* library : {"libvips", "libexiv2", "libheif"})
      EXPECT_EQ(linked.find(library), std::string::npos) << program << " links " << library;
  }
}

// What the loader of quillpost3-pictures maps over a folder, from its own
// account of the libraries it loads.
std::string Mapped(const fs::path& folder, const TempDir& scratch) {
  const fs::path log = scratch / "loaded.txt";
  photos::Run("LD_DEBUG=libs LD_DEBUG_OUTPUT=" + Quote(log) + " " +
              Quote(testsupport::BinDir() / "quillpost3-pictures") + " " + Quote(folder));
  std::string all;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    if (entry.path().filename().string().starts_with("loaded.txt")) {
      all += ReadFile(entry.path());
      fs::remove(entry.path());
    }
  return all;
}

TEST(PictureModules, StrippingMapsExivAloneAndOnlySizingMapsVips) {
  TempDir scratch("qp-modules-mapped");
  const fs::path folder = scratch / "pictures";
  fs::create_directories(folder);
  WriteFile(folder / "1.notes.txt", "a text, which is stripped of nothing and never sized\n");
  const std::string text = Mapped(folder, scratch);
  ASSERT_NE(text.find("libc.so"), std::string::npos) << text;
  EXPECT_NE(text.find(pictures::module::kStripModule), std::string::npos);
  EXPECT_NE(text.find("libexiv2"), std::string::npos);
  EXPECT_EQ(text.find(pictures::module::kSizesModule), std::string::npos);
  EXPECT_EQ(text.find("libvips"), std::string::npos);

  photos::Write({}, folder / "2.photo.jpg");
  const std::string photo = Mapped(folder, scratch);
  EXPECT_NE(photo.find(pictures::module::kSizesModule), std::string::npos);
  EXPECT_NE(photo.find("libvips"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / pictures::kSizedFolder / "2.photo.jpg.sizes"));
}

}  // namespace
