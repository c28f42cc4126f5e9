// quillpost3-pictures as a program: its usage, a run over a published folder,
// a second run that changes nothing, and runs killed at any point and run
// again, which end as a run never stopped does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "photos.h"
#include "testsupport/prefix.h"

// Runs the built program as a child process over folders made afresh and judges it by exit status,
// messages and the files left behind. Publish fills a folder, Command runs the program through a
// shell and collects what it said, and Snapshot turns the folder into a map that can be compared
// with another. The kill test starts the program directly instead, so that it holds the pid to
// kill, and then compares the repeated run with an undisturbed one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using photos::Quote;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kProgram = (testsupport::BinDir() / "quillpost3-pictures").string();

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Pastes args into a shell command line as they are, so callers must Quote each path. Stderr goes
// through a file in scratch, which the next call overwrites; scratch should therefore not be the
// folder being worked on, or Snapshot would pick that file up.
Outcome Command(const std::string& args, const TempDir& scratch) {
  const fs::path err = scratch / "stderr.txt";
  const testsupport::CommandResult r =
      testsupport::RunCommand(Quote(kProgram) + " " + args + " 2>" + Quote(err));
  return {r.status, r.out, ReadFile(err)};
}

TEST(PicturesCommand, AnswersHelpAndVersionAndRefusesMisuse) {
  TempDir scratch("qp-pictures");
  const Outcome help = Command("--help", scratch);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: quillpost3-pictures", 0), 0u) << help.out;
  const Outcome version = Command("--version", scratch);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quillpost3-pictures (Quillpost3) ", 0), 0u) << version.out;
  // No argument, an unknown option, two folders and a folder that does not exist.
  for (const std::string& args :
       {std::string(), std::string("--frobnicate ") + Quote(scratch.path()),
        Quote(scratch.path()) + " " + Quote(scratch.path()), Quote(scratch / "missing")}) {
    const Outcome o = Command(args, scratch);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_TRUE(o.out.empty()) << args;
    EXPECT_NE(o.err.find("quillpost3-pictures"), std::string::npos) << args;
  }
}

// A published folder of the past: photos with their location, a PNG, a
// text, a picture too broken to strip.
void Publish(const fs::path& folder, int photos) {
  fs::create_directories(folder);
  for (int i = 0; i < photos; ++i) {
    const fs::path file = folder / (std::to_string(10 + i) + ".photo.jpg");
    // The width grows by 40 a photo (2400, 2440, 2480), so no two photos are alike and a mix-up
    // between them would show in the bytes.
    photos::Write({.width = 2400 + 40 * i, .height = 1600}, file, "[Q=90]");
    photos::AddMetadata(file, i % 8 + 1);
  }
  photos::Write({.width = 1200, .height = 900}, folder / "3.drawing.png");
  photos::AddMetadata(folder / "3.drawing.png", 1);
  WriteFile(folder / "4.notes.txt", "not a picture\n");
}

// Every file of the folder and of its sized folder with its bytes; a
// record's line about its source's modification time differs from run to
// run and is left out.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const fs::path& dir : {folder, folder / "sized"}) {
    // Before a first run there is no sized folder, and directory_iterator would throw on it.
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string bytes = ReadFile(e.path());
      if (e.path().extension() == ".sizes") {
        const std::size_t at = bytes.find("\nsource ");
        // Erases from the newline before the line up to the one after it, which stays: "a\nsource
        // 1\nb" becomes "a\nb".
        if (at != std::string::npos) bytes.erase(at, bytes.find('\n', at + 1) - at);
      }
      // The key is relative to the folder, so that copies under different names compare equal.
      out[fs::relative(e.path(), folder).string()] = bytes;
    }
  }
  return out;
}

TEST(PicturesCommand, StripsAndSizesAFolderAndASecondRunChangesNothing) {
  TempDir dir("qp-pictures");
  const fs::path folder = dir / "attach";
  Publish(folder, 2);
  const std::string jpeg = ReadFile(folder / "10.photo.jpg");
  // Cut to its first 150 bytes, the photo keeps its name but not its picture.
  WriteFile(folder / "5.broken.jpg", jpeg.substr(0, 150));

  const Outcome first = Command(Quote(folder), dir);
  // The broken picture is told and fails the run; the others are done.
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_NE(first.err.find("5.broken.jpg: not stripped"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("10.photo.jpg: removed location"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("5 files: 3 stripped"), std::string::npos) << first.err;
  for (const char* name : {"10.photo.jpg", "11.photo.jpg", "3.drawing.png"}) {
    EXPECT_EQ(photos::Revealing(photos::ExifTool(folder / name)), std::vector<std::string>{})
        << name;
    EXPECT_TRUE(fs::exists(folder / "sized" / (std::string(name) + ".sizes"))) << name;
    // The drawing is only 1200 wide, yet a file named for 1600 is expected of it too.
    EXPECT_TRUE(fs::exists(folder / "sized" / (std::string(name) + ".1600.jpg"))) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "sized" / "4.notes.txt.sizes"));
  EXPECT_FALSE(fs::exists(folder / "sized" / "5.broken.jpg.sizes"));
  EXPECT_EQ(ReadFile(folder / "5.broken.jpg"), jpeg.substr(0, 150));

  const auto done = Snapshot(folder);
  const Outcome second = Command(Quote(folder), dir);
  EXPECT_NE(second.err.find("0 stripped, 3 with nothing to remove"), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("0 sized now, 3 sized before"), std::string::npos) << second.err;
  EXPECT_EQ(Snapshot(folder), done);

  // KeepPhotoMetadata "1": sized, never stripped.
  const fs::path kept = dir / "kept";
  Publish(kept, 1);
  const std::string original = ReadFile(kept / "10.photo.jpg");
  const Outcome k = Command("--no-strip " + Quote(kept), dir);
  EXPECT_EQ(k.status, 0) << k.err;
  // Compared inside EXPECT_TRUE so that a failure does not print a whole photo.
  EXPECT_TRUE(ReadFile(kept / "10.photo.jpg") == original);
  EXPECT_TRUE(fs::exists(kept / "sized" / "10.photo.jpg.480.jpg"));
}

TEST(PicturesCommand, KilledAtAnyPointAndRunAgainItEndsAsAnUnstoppedRun) {
  TempDir dir("qp-pictures");
  const fs::path source = dir / "source", reference = dir / "reference";
  Publish(source, 4);
  // Each run gets a copy and the source is never run over, so all start from the same bytes.
  fs::copy(source, reference);
  ASSERT_EQ(Command(Quote(reference), dir).status, 0);
  const auto expected = Snapshot(reference);
  // Six files were published, so at least ten more must have been made; otherwise the comparisons
  // below would prove little.
  ASSERT_GT(expected.size(), 15u);

  int interrupted = 0;
  for (int delay : {0, 10, 40, 100, 200, 350, 500}) {
    SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
    const fs::path work = dir / ("work" + std::to_string(delay));
    fs::copy(source, work);
    const std::string folder = work.string();
    char* argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>(folder.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, 0 on success.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::usleep(static_cast<useconds_t>(delay) * 1000);
    ::kill(pid, SIGKILL);
    // Until it is waited for, a child that has already ended keeps its pid, so the kill above
    // cannot hit another process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False when the program finished before the kill reached it.
    if (WIFSIGNALED(status)) ++interrupted;
    // Whatever it left half-written is readable by its owner only.
    for (const fs::path& d : {work, work / "sized"}) {
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d))
        if (e.path().filename().string().rfind(".quillpost3-pictures-", 0) == 0) {
          struct stat st {};
          ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
          // Masks the group and other bits: 0600 gives 0, 0644 would give 044.
          EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
        }
    }
    const Outcome again = Command(Quote(work), dir);
    EXPECT_EQ(again.status, 0) << again.err;
    // File names are part of the map, so a leftover half-written file would fail this as well.
    EXPECT_EQ(Snapshot(work), expected);
  }
  // The kills landed while it worked, not only after it had finished.
  EXPECT_GE(interrupted, 3);
}

}  // namespace
