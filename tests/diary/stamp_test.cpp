// The stamp of a file: which changes it catches without reading the file
// whole, and its line in a state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "diary/identity.h"

namespace {

namespace fs = std::filesystem;

// The folder carries the process id, so test processes running side by side do not share it. SetUp
// clears it first, in case an earlier run with the same id left files behind.
class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stamp-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "diary.xml";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a stamp is taken.
  void Write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  diary::FileStamp Stamp() {
    auto s = diary::StampOf(file_);
    EXPECT_TRUE(s.has_value());
    return s.value_or(diary::FileStamp{});
  }
  fs::path dir_, file_;
};

TEST_F(StampTest, AnEditOfTheSameSizeWithTheOldTimesPutBackIsStillSeen) {
  // Longer than the tail the checksum covers, so tailSize reaches its limit and offset 10 lies
  // outside it.
  Write(std::string(200000, 'a'));
  const auto before = Stamp();
  EXPECT_EQ(before.size, 200000u);
  EXPECT_EQ(before.tailSize, diary::kStampTail);
  EXPECT_EQ(Stamp(), before) << "an unchanged file gives the same stamp";

  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // One byte at the head, beyond the tail the checksum covers; the editor
  // puts the modification time back as it was.
  {
    const int fd = open(file_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "b", 1, 10), 1);
    close(fd);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Putting the old times back itself moves the change time, which utimensat cannot set.
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  const auto after = Stamp();
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtimeNs, before.mtimeNs);
  EXPECT_NE(after, before) << "the change time moved";
}

TEST_F(StampTest, AFileReplacedByACopyIsAnotherFile) {
  Write("<Diary/>\n");
  const auto before = Stamp();
  const fs::path copy = dir_ / "copy.xml";
  // The copy is made while the original still exists, so the two cannot share an inode; the rename
  // then puts the copy under the old name.
  fs::copy_file(file_, copy);
  fs::rename(copy, file_);
  EXPECT_NE(Stamp(), before);
  EXPECT_EQ(Stamp().tailChecksum, before.tailChecksum) << "same bytes, another inode";
}

TEST_F(StampTest, TheLineGivesTheStampBackAndNothingElseIsOne) {
  Write("<Diary/>\n");
  const auto s = Stamp();
  const auto back = diary::ParseStamp(diary::FormatStamp(s) + "\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // Each broken line differs from a good one in one way: empty, a wrong last character, something
  // behind it, something before it, or the tail part cut off.
  const std::string line = diary::FormatStamp(s);
  for (const std::string& broken :
       {std::string(), line.substr(0, line.size() - 1) + "z", line + " more", "x" + line,
        line.substr(0, line.find(" tail="))}) {
    EXPECT_FALSE(diary::ParseStamp(broken).has_value()) << broken;
  }
  EXPECT_FALSE(diary::StampOf(dir_ / "none.xml").has_value());
  EXPECT_FALSE(diary::StampOf(dir_).has_value()) << "a folder is no file";
}

}  // namespace
