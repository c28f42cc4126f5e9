// The pass's picture step on real photos made in the test: what one mail
// stages is stripped (or kept as received), a picture that cannot be made
// safe fails its mail, and the web sizes noted before a save are made by
// whichever pass comes next, however the last one ended.
#include <gtest/gtest.h>

#include "faults.h"
#include "module.h"
#include "photos.h"
#include "pictures/pictures.h"
#include "pictures_step.h"
#include "state_files.h"
#include "testsupport/prefix.h"

namespace intake {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class PicturesStepTest : public ::testing::Test {
 protected:
  testsupport::TempPrefix prefix_;
  testsupport::TempDir dir_{"qp-pictures-step"};
};

TEST_F(PicturesStepTest, StagedAttachmentsAreStrippedWhateverTheirNameUnlessKept) {
  // A photo with a location under a name that is no picture's, and a text.
  const fs::path photo = dir_ / ".staged-5";
  photos::Write({}, dir_ / "p.jpg");
  photos::AddMetadata(dir_ / "p.jpg", 6);
  fs::rename(dir_ / "p.jpg", photo);
  const fs::path text = dir_ / ".staged-6";
  WriteFile(text, "plain text\n");
  ASSERT_FALSE(photos::Revealing(photos::ExifTool(photo)).empty());
  const std::string received = ReadFile(photo);

  StripStagedAttachments({photo, text}, true);
  EXPECT_EQ(ReadFile(photo), received);  // KeepPhotoMetadata "1": as received

  const photos::Pixels pixels = photos::Decode(photo);
  StripStagedAttachments({photo, text}, false);
  const auto tags = photos::ExifTool(photo);
  EXPECT_EQ(photos::Revealing(tags), std::vector<std::string>{});
  EXPECT_EQ(photos::Value(tags, "Orientation"), "Rotate 90 CW");
  EXPECT_TRUE(photos::Decode(photo).bytes == pixels.bytes);
  EXPECT_EQ(ReadFile(text), "plain text\n");
}

TEST_F(PicturesStepTest, APictureThatCannotBeMadeSafeFailsItsMailAndIsLeftAsItCame) {
  photos::Write({}, dir_ / "p.jpg");
  photos::AddMetadata(dir_ / "p.jpg", 1);
  const fs::path cut = dir_ / ".staged-7";
  WriteFile(cut, ReadFile(dir_ / "p.jpg").substr(0, 200));  // the header's start alone
  const std::string bytes = ReadFile(cut);
  try {
    StripStagedAttachments({cut}, false);
    ADD_FAILURE() << "the mail was not failed";
  } catch (const MailFault& e) {
    EXPECT_NE(std::string(e.what()).find("撮影場所などの情報を取り除けませんでした"),
              std::string::npos)
        << e.what();
    EXPECT_NE(e.advice().find("どれも公開していません"), std::string::npos) << e.advice();
  }
  EXPECT_EQ(ReadFile(cut), bytes);
  // Kept as received, it is no fault.
  EXPECT_NO_THROW(StripStagedAttachments({cut}, true));
}

// A file that only begins like a picture, with no trace of a metadata
// block, has nothing to tell and goes out as it came; one cut short inside
// its Exif (the case above) does not.
TEST_F(PicturesStepTest, ABrokenPictureWithoutAnyMetadataGoesOutAsItCame) {
  const std::vector<std::string> files = {
      std::string("\xFF\xD8\xFF\xE0\x00\x10", 6),
      std::string("\x89PNG\r\n\x1A\n", 8) + std::string(3000, 'p')};
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path f = dir_ / (".staged-" + std::to_string(i));
    WriteFile(f, files[i]);
    EXPECT_NO_THROW(StripStagedAttachments({f}, false)) << i;
    EXPECT_EQ(ReadFile(f), files[i]) << i;
    // The same bytes with an Exif mark inside fail their mail.
    WriteFile(f, files[i] + "Exif" + std::string(2, '\0') + "GPS");
    EXPECT_THROW(StripStagedAttachments({f}, false), MailFault) << i;
  }
}

// A pass that cannot load the picture modules publishes nothing it could not
// strip: the mail fails with the module's reason and its files stay as they
// came, and the copies noted before wait for a pass that has them.
TEST_F(PicturesStepTest, WithoutThePictureModulesTheMailFailsAndTheNotedCopiesWait) {
  const fs::path photo = dir_ / ".staged-8", text = dir_ / ".staged-9";
  photos::Write({}, dir_ / "p.jpg");
  photos::AddMetadata(dir_ / "p.jpg", 1);
  fs::rename(dir_ / "p.jpg", photo);
  WriteFile(text, "plain text\n");
  const std::string received = ReadFile(photo);
  const fs::path published = dir_ / "files", sized = published / pictures::kSizedFolder;
  fs::create_directories(published);
  photos::Write({}, published / "1.p.jpg");
  NoteWebSizesPending({published / "1.p.jpg"});
  {
    struct Away {
      explicit Away(const fs::path& folder) { pictures::module::LookIn(folder); }
      ~Away() { pictures::module::LookIn({}); }
    } away(dir_ / "nowhere");
    try {
      StripStagedAttachments({text, photo}, false);
      ADD_FAILURE() << "the mail was not failed";
    } catch (const MailFault& e) {
      EXPECT_NE(std::string(e.what()).find(pictures::module::kStripModule), std::string::npos)
          << e.what();
      EXPECT_NE(e.advice().find("どれも公開していません"), std::string::npos) << e.advice();
    }
    EXPECT_EQ(ReadFile(photo), received);
    EXPECT_EQ(ReadFile(text), "plain text\n");
    MakePendingWebSizes(published);
    EXPECT_EQ(ReadFile(WebSizesPendingFile()), "1.p.jpg\n");
    EXPECT_TRUE(pictures::NeedsWebSizes(published / "1.p.jpg", sized));
  }
  MakePendingWebSizes(published);
  EXPECT_FALSE(fs::exists(WebSizesPendingFile()));
  EXPECT_FALSE(pictures::NeedsWebSizes(published / "1.p.jpg", sized));
}

TEST_F(PicturesStepTest, NotedPicturesGetTheirCopiesFromTheNextCallAndOnlyFailuresStayNoted) {
  const fs::path published = dir_ / "files", sized = published / pictures::kSizedFolder;
  fs::create_directories(published);
  // Nothing noted: nothing is done, not even the sized folder made.
  photos::Write({.width = 2000, .height = 1000}, published / "3.a.jpg");
  MakePendingWebSizes(published);
  EXPECT_FALSE(fs::exists(sized));

  photos::Write({.width = 1000, .height = 2000}, published / "4.b.png");
  WriteFile(published / "5.memo.txt", "memo");
  photos::WriteBomb(published / "6.bomb.png");
  NoteWebSizesPending({published / "3.a.jpg", published / "4.b.png", published / "5.memo.txt",
                       published / "6.bomb.png"});
  // A second batch before the copies were made (a pass cut short) adds to
  // the note, each name once. Only a file's own name in the published
  // folder is noted, and no dot-file.
  NoteWebSizesPending({published / "3.a.jpg", "../../etc/passwd", published / ".hidden"});
  ASSERT_TRUE(fs::exists(WebSizesPendingFile()));
  EXPECT_EQ(ReadFile(WebSizesPendingFile()), "3.a.jpg\n4.b.png\n5.memo.txt\n6.bomb.png\npasswd\n");

  // A kill in the middle of a copy left a temporary, and the sized folder
  // is a file for now: the copies cannot be made, and the note keeps them.
  WriteFile(sized, "in the way");
  MakePendingWebSizes(published);
  EXPECT_EQ(ReadFile(WebSizesPendingFile()), "3.a.jpg\n4.b.png\n6.bomb.png\n");
  fs::remove(sized);
  fs::create_directories(sized);
  WriteFile(sized / ".quillpost3-pictures-3.a.jpg.1600.jpg", "half a copy");

  MakePendingWebSizes(published);
  EXPECT_FALSE(fs::exists(WebSizesPendingFile()));
  EXPECT_FALSE(fs::exists(sized / ".quillpost3-pictures-3.a.jpg.1600.jpg"));
  const auto a = pictures::ReadWebSizes(published / "3.a.jpg", sized);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].width, 1600);
  EXPECT_EQ(a[1].width, 480);
  const auto b = pictures::ReadWebSizes(published / "4.b.png", sized);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].height, 1600);
  EXPECT_FALSE(pictures::NeedsWebSizes(published / "6.bomb.png", sized));  // recorded: none
  EXPECT_TRUE(pictures::ReadWebSizes(published / "6.bomb.png", sized).empty());
}

}  // namespace
}  // namespace intake
