// Passes killed (SIGKILL) after the diary save and before the web sizes of
// its picture are made, and in the middle of writing a copy: meanwhile the
// picture has no copies listed (so the page links the original, the one
// thing ReadWebSizes tells it), and the next pass makes the copies without
// touching the diary or the published original. The killed pass is a child
// process (pictures_kill_runner) over a real Dovecot mailbox; the next one
// runs here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mailbox_site.h"
#include "photos.h"
#include "pictures/pictures.h"
#include "pictures_step.h"
#include "state_files.h"

extern char** environ;

namespace intake_test {
namespace {

namespace fs = std::filesystem;

// The runner with QP_KILL_AT set to `killAt` (none when empty); its output
// goes to `log`.
pid_t SpawnRunner(const std::string& killAt, const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QP_KILL_AT=", 0) != 0) env.emplace_back(*e);
  if (!killAt.empty()) env.push_back("QP_KILL_AT=" + killAt);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = (testsupport::BinDir() / "pictures_kill_runner").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The exit status, or -signal.
int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

struct FileState {
  std::string bytes;
  timespec modified{};
  ino_t inode = 0;
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && inode == o.inode;
  }
};

FileState StateOf(const fs::path& file) {
  FileState s;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return s;
  s.bytes = testsupport::ReadFile(file);
  s.modified = st.st_mtim;
  s.inode = st.st_ino;
  return s;
}

class PictureKill : public MailboxSite {
 protected:
  void SetUp() override {
    MailboxSite::SetUp();
    Setting("POP3AllowMailAddress", "writer@example.com");
    log_ = root_ / "runner.log";
    // A phone's photo: large enough that both copies are smaller, with a
    // location the pass takes out.
    const fs::path photo = root_ / "photo.jpg";
    photos::Write({.width = 2400, .height = 1600}, photo, "[Q=90]");
    photos::AddMetadata(photo, 1);
    server_->Deliver(
        MakeMail({.subject = "桜", .attachments = {{"photo.jpg", testsupport::ReadFile(photo)}}}));
  }

  // The one published picture's path, empty when there is none yet.
  fs::path Published() const {
    for (const std::string& name : FilesIn(attachDir_))
      if (name != pictures::kSizedFolder) return attachDir_ / name;
    return {};
  }

  std::string Log() const { return testsupport::ReadFile(log_); }

  // The next pass, in this process, as the timer starts it.
  void NextPass() {
    StartProgram();
    program_->CheckMail();
  }

  // What the next pass must have made, and what it must have left alone.
  void ExpectCopiesMadeAndNothingElseTouched(const fs::path& published,
                                             const FileState& diaryBefore,
                                             const FileState& publishedBefore) {
    const fs::path sized = attachDir_ / pictures::kSizedFolder;
    const auto copies = pictures::ReadWebSizes(published, sized);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].width, 1600);
    EXPECT_NEAR(copies[0].height, 1067, 1);
    EXPECT_EQ(copies[1].width, 480);
    for (const auto& c : copies) {
      int w = 0, h = 0;
      photos::SizeOf(sized / c.name, w, h);  // decodes whole: a cut copy fails here
      EXPECT_EQ(w, c.width) << c.name;
      EXPECT_EQ(h, c.height) << c.name;
      EXPECT_EQ(photos::ColourAt(sized / c.name, photos::kTopLeft), 'r') << c.name;
    }
    EXPECT_FALSE(pictures::NeedsWebSizes(published, sized));
    for (const std::string& name : FilesIn(sized))
      EXPECT_NE(name.rfind(".quillpost3-pictures-", 0), 0u) << "a leftover: " << name;
    EXPECT_FALSE(fs::exists(intake::WebSizesPendingFile()));
    EXPECT_TRUE(StateOf(diary_) == diaryBefore) << "the diary was written again";
    EXPECT_TRUE(StateOf(published) == publishedBefore) << "the published original was replaced";
    const auto entries = ReadDiary(diary_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(FieldText(entries[0], "M_file"), published.filename().string());
  }

  fs::path log_;
};

// Killed at each step after the save, before the copies: the entry is
// saved, the picture (once moved) is published stripped and without
// copies; the next pass finishes the batch and makes them.
class PictureKillAfterSave : public PictureKill,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(PictureKillAfterSave, TheNextPassMakesTheCopiesAndLeavesDiaryAndOriginal) {
  const pid_t pid = SpawnRunner(GetParam(), log_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(Wait(pid), -SIGKILL) << "the pass was not killed at " << GetParam() << "\n" << Log();

  const FileState diary = StateOf(diary_);
  ASSERT_EQ(ReadDiary(diary_).size(), 1u) << "the entry was saved before the kill";
  ASSERT_TRUE(fs::exists(intake::WebSizesPendingFile())) << "the copies are noted as due";
  const fs::path sized = attachDir_ / pictures::kSizedFolder;
  fs::path published = Published();
  FileState original;
  if (published.empty()) {
    // Killed before the move: the stripped picture waits in the unpacking
    // folder, and the next pass publishes that very file.
    const auto staged = FilesIn(attachTemp_);
    ASSERT_EQ(staged.size(), 1u);
    original = StateOf(attachTemp_ / staged[0]);
    EXPECT_EQ(photos::Revealing(photos::ExifTool(attachTemp_ / staged[0])),
              std::vector<std::string>{});
  } else {
    original = StateOf(published);
    EXPECT_EQ(photos::Revealing(photos::ExifTool(published)), std::vector<std::string>{});
    // Meanwhile the page links the original.
    EXPECT_TRUE(pictures::ReadWebSizes(published, sized).empty());
    EXPECT_TRUE(pictures::NeedsWebSizes(published, sized));
  }

  NextPass();
  published = Published();
  ASSERT_FALSE(published.empty());
  ExpectCopiesMadeAndNothingElseTouched(published, diary, original);
}

INSTANTIATE_TEST_SUITE_P(Points, PictureKillAfterSave,
                         ::testing::Values("DiarySaved", "AttachmentsMoved", "MailsDeleted"));

// Runs the runner to its copies and kills it the moment the first copy's
// temporary appears in `sized`; true when it was killed so.
bool KillAtTheFirstCopy(const fs::path& sized, const fs::path& log) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(watch, 0);
  if (watch < 0) return false;
  EXPECT_GE(::inotify_add_watch(watch, sized.c_str(), IN_CREATE), 0);
  const pid_t pid = SpawnRunner("", log);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return false;
  bool seen = false, ended = false;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!seen && std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && std::string(e->name).rfind(".quillpost3-pictures-", 0) == 0) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (seen) ::kill(pid, SIGKILL);
  }
  ::close(watch);
  if (ended) return false;
  if (!seen) ::kill(pid, SIGKILL);
  return Wait(pid) == -SIGKILL && seen;
}

// Killed the moment the first copy's temporary appears: the copy is cut
// (or, at the latest, the record not yet written), nothing lists it, and
// the next pass removes what is left and makes both again. The kill comes
// from this process a moment after the temporary's creation; when the
// copies were finished by then, the copies are noted as due again and
// another pass is killed the same way.
TEST_F(PictureKill, KilledWhileACopyIsWrittenTheNextPassMakesItWhole) {
  const fs::path sized = attachDir_ / pictures::kSizedFolder;
  fs::create_directories(sized);
  // The entry saved and its picture published, the copies still due.
  const pid_t first = SpawnRunner("MailsDeleted", log_);
  ASSERT_GT(first, 0);
  ASSERT_EQ(Wait(first), -SIGKILL) << Log();
  const fs::path published = Published();
  ASSERT_FALSE(published.empty());

  bool cut = false;
  for (int attempt = 0; attempt < 10 && !cut; ++attempt) {
    if (attempt > 0) {
      fs::remove_all(sized);
      fs::create_directories(sized);
      intake::NoteWebSizesPending({published});
    }
    ASSERT_TRUE(KillAtTheFirstCopy(sized, log_)) << "the pass began no copy\n" << Log();
    cut = pictures::NeedsWebSizes(published, sized);
  }
  ASSERT_TRUE(cut) << "every kill came after the copies were finished";

  const FileState diary = StateOf(diary_), original = StateOf(published);
  EXPECT_EQ(ReadDiary(diary_).size(), 1u);
  // Meanwhile the page links the original: no record lists a copy.
  EXPECT_TRUE(pictures::ReadWebSizes(published, sized).empty());
  EXPECT_TRUE(fs::exists(intake::WebSizesPendingFile()));

  NextPass();
  ExpectCopiesMadeAndNothingElseTouched(published, diary, original);
}

}  // namespace
}  // namespace intake_test
