// A process killed at random moments while it rebuilds the feed or saves
// the diary: afterwards the file is always the old one or the new one,
// whole, and loads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "activex.h"
#include "automation/create.h"
#include "diary_files.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"

namespace {

using automation::Variant;

// Only the exact value "1" asks for the long run; an unset variable or any other value gives 25
// rounds.
int Rounds() {
  const char* full = std::getenv("QUILLPOST_FULL");
  return full && std::string(full) == "1" ? 400 : 25;
}

// Runs `loop` in a child over and over, kills it at a random moment, and
// hands the file to `check` each time.
template <class Loop, class Check>
void KillRepeatedly(const std::filesystem::path& file, Loop loop, Check check) {
  // Seeded anew on each run, so the moments of the kills differ from run to run.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < Rounds(); ++round) {
    // The child gets a copy of the parent's memory, so `loop` can use objects made before the
    // fork, and what it changes in them is lost with the child. Only the file carries over to the
    // next round.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        for (unsigned i = 0;; ++i) loop(i);
      } catch (...) {
        // _exit ends the child without running exit handlers or the destructors of the parent's
        // test objects, such as the temporary folder. The parent then sees a normal exit, which
        // fails the WIFSIGNALED check.
        _exit(3);
      }
    }
    // Waits between 2,000 and 31,999 microseconds, so a kill can fall into different stages of the
    // writing.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    SCOPED_TRACE("round " + std::to_string(round));
    check(testsupport::ReadFile(file));
    // Stops at the first bad file, before the next child can write over it.
    if (testing::Test::HasFailure()) return;
  }
}

std::vector<std::string> Entries(int count, const std::string& subject) {
  std::vector<std::string> e;
  for (int i = 0; i < count; ++i)
    e.push_back(
        diarytest::Entry(subject + std::to_string(i), "2008/10/10 21:05:33", std::to_string(i)));
  return e;
}

TEST(KilledWriter, FeedIsAlwaysTheOldOrTheNew) {
  // The two diaries differ in length and subjects, so a feed cut short or mixed from both equals
  // neither of the expected texts.
  testsupport::TempDir dir;
  diarytest::WriteDiary(dir / "a.xml", Entries(3000, "花見"));
  diarytest::WriteDiary(dir / "b.xml", Entries(2000, "夜桜"));
  auto activeX = quillpostdll::NewActiveX();
  auto build = [&](const char* diary) {
    diarytest::CreateFeed(*activeX, dir / "rss.xml", dir / diary, "日記", "http://x/", "M_",
                          Variant("0"));
  };
  build("b.xml");
  const std::string feedB = testsupport::ReadFile(dir / "rss.xml");
  build("a.xml");
  const std::string feedA = testsupport::ReadFile(dir / "rss.xml");
  // The file holds the feed of a.xml at the start and each child begins with i = 0, so the first
  // build already changes the content.
  KillRepeatedly(
      dir / "rss.xml", [&](unsigned i) { build(i % 2 ? "a.xml" : "b.xml"); },
      [&](const std::string& now) {
        EXPECT_TRUE(now == feedA || now == feedB) << "a feed of " << now.size() << " bytes";
      });
  auto lint = testsupport::RunCommand("xmllint --noout " + (dir / "rss.xml").string() + " 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
}

TEST(KilledWriter, DiaryIsAlwaysTheOldOrTheNew) {
  testsupport::TempDir dir;
  // Two versions of a diary: before and after a batch of ten entries.
  diarytest::WriteDiary(dir / "seed.xml", Entries(3000, "①㈱～"));
  auto doc = xml::NewDocument();
  ASSERT_TRUE(doc->Call("Load", {Variant((dir / "seed.xml").string())}).ToBool());
  // Loaded and saved once, so that `before` has the form Save writes and not that of the seed; the
  // saves in the child are compared with it byte for byte.
  doc->Call("Save", {Variant((dir / "diary.xml").string())});
  const std::string before = testsupport::ReadFile(dir / "diary.xml");
  auto root = doc->Get("documentElement").AsObject();
  for (int i = 0; i < 10; ++i) {
    auto entry = doc->Call("CreateElement", {Variant("MailMessage")});
    root->Call("appendChild", {entry});
    quillpostdll::WriteXMLSub(Variant(doc), entry, Variant("MailID"), Variant(int32_t{5000 + i}));
  }
  doc->Call("Save", {Variant((dir / "diary.xml").string())});
  const std::string after = testsupport::ReadFile(dir / "diary.xml");
  // With equal texts the check after each kill could not tell one version from the other.
  ASSERT_NE(before, after);
  testsupport::WriteFile(dir / "v1.xml", before);
  testsupport::WriteFile(dir / "v2.xml", after);
  // Both versions are loaded before the first fork, so the children do nothing but save, and the
  // kills fall into the writing.
  auto first = xml::NewDocument(), second = xml::NewDocument();
  ASSERT_TRUE(first->Call("Load", {Variant((dir / "v1.xml").string())}).ToBool());
  ASSERT_TRUE(second->Call("Load", {Variant((dir / "v2.xml").string())}).ToBool());
  KillRepeatedly(
      dir / "diary.xml",
      [&](unsigned i) {
        (i % 2 ? first : second)->Call("Save", {Variant((dir / "diary.xml").string())});
      },
      [&](const std::string& now) {
        EXPECT_TRUE(now == before || now == after) << "a diary of " << now.size() << " bytes";
      });
  auto check = xml::NewDocument();
  EXPECT_TRUE(check->Call("Load", {Variant((dir / "diary.xml").string())}).ToBool());
}

}  // namespace
