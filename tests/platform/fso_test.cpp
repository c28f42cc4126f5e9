#include <unistd.h>

#include <gtest/gtest.h>

#include "automation/create.h"
#include "filesystem/fso.h"
#include "testsupport/prefix.h"

using automation::Variant;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(FileSystemObject, ExistsMoveDelete) {
  testsupport::TempDir dir;
  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  WriteFile(dir / "a.jpg", "jpeg");
  EXPECT_TRUE(fso->Call("FileExists", {Variant((dir / "a.jpg").string())}).ToBool());
  EXPECT_FALSE(fso->Call("FileExists", {Variant(dir.path().string())}).ToBool());
  EXPECT_TRUE(fso->Call("FolderExists", {Variant(dir.path().string())}).ToBool());
  EXPECT_FALSE(fso->Call("FolderExists", {Variant("")}).ToBool());

  fso->Call("MoveFile", {Variant((dir / "a.jpg").string()), Variant((dir / "40.a.jpg").string())});
  EXPECT_EQ(ReadFile(dir / "40.a.jpg"), "jpeg");
  // A move never replaces an existing file.
  WriteFile(dir / "b.jpg", "other");
  EXPECT_THROW(fso->Call("MoveFile", {Variant((dir / "b.jpg").string()),
                                      Variant((dir / "40.a.jpg").string())}),
               automation::Error);
  EXPECT_EQ(ReadFile(dir / "40.a.jpg"), "jpeg");
  EXPECT_EQ(ReadFile(dir / "b.jpg"), "other");

  fso->Call("DeleteFile", {Variant((dir / "b.jpg").string()), Variant(true)});
  EXPECT_FALSE(std::filesystem::exists(dir / "b.jpg"));
  EXPECT_THROW(fso->Call("DeleteFile", {Variant((dir / "b.jpg").string())}), automation::Error);
}

TEST(FileSystemObject, TextFilesPassBytesThrough) {
  testsupport::TempDir dir;
  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  const std::string sjis = "\x82\xa0\x87\x40";  // あ① in code page 932
  auto out = fso->Call("CreateTextFile", {Variant((dir / "t.xml").string())}).AsObject();
  out->Call("Write", {Variant(sjis)});
  out->Call("Close");
  auto in = fso->Call("OpenTextFile", {Variant((dir / "t.xml").string())}).AsObject();
  EXPECT_EQ(in->Call("ReadAll").ToText(), sjis);
  in->Call("Close");
}

TEST(FileSystemObject, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  WriteFile(dir / "feed.xml", "old");
  filesystem::WriteFileAtomically(dir / "feed.xml", "new text");
  EXPECT_EQ(ReadFile(dir / "feed.xml"), "new text");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
  EXPECT_THROW(filesystem::WriteFileAtomically(dir / "missing" / "x", "y"), automation::Error);
}

TEST(FileSystemObject, AtomicWriteClearsWhatADeadWriterLeftButNotALiveOne) {
  testsupport::TempDir dir;
  // pid 2^22+1 is above the kernel's largest pid, so no process has it.
  WriteFile(dir / ".feed.xml.tmp.4194305.0.1", "half");
  const std::string live = ".feed.xml.tmp." + std::to_string(getppid()) + ".0.1";
  WriteFile(dir / live, "in progress");
  WriteFile(dir / ".other.xml.tmp.4194305.0.1", "not ours");
  filesystem::WriteFileAtomically(dir / "feed.xml", "new");
  EXPECT_FALSE(std::filesystem::exists(dir / ".feed.xml.tmp.4194305.0.1"));
  EXPECT_TRUE(std::filesystem::exists(dir / live));
  EXPECT_TRUE(std::filesystem::exists(dir / ".other.xml.tmp.4194305.0.1"));
  EXPECT_EQ(ReadFile(dir / "feed.xml"), "new");
}
