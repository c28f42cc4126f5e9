// The demo in its short form, as CI runs it: the sample mails through a real
// Dovecot, the program and lighttpd, and the page it leaves.
#include <gtest/gtest.h>

#include "diary/reader.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;

TEST(Demo, ThePageShowsTheSampleEntriesWithoutTheStrangerAndTheBrokenMailWaitsWithItsReason) {
  testsupport::TempDir root("qp-demo");
  // Dovecot's own accounts must reach the mailbox inside.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path demo = root / "demo";
  const fs::path source = QP_SOURCE_DIR;
  auto run = testsupport::RunCommand("DEMO_ONESHOT=1 QUILLPOST_BUILD='" +
                                     testsupport::BinDir().parent_path().string() +
                                     "' QUILLPOST_DEMO_DIR='" + demo.string() + "' '" +
                                     (source / "scripts/demo.sh").string() + "' 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("/Quillpost3/display.asp"), std::string::npos) << run.out;

  // The diary holds the writer's four mails and nothing of the stranger's.
  std::vector<std::string> subjects;
  diary::ReadEntries((demo / "site/diary.xml").string(), "M_",
                     [&](diary::Entry&& e) { subjects.push_back(e.subject.value_or("")); });
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"梅のつぼみ", "花見", "夜桜", "Fwd: 友だちの写真"}));

  // The page shows the newest month with its pictures and leads to March.
  const std::string page = testsupport::ReadFile(demo / "page.html");
  for (const char* shown : {"<h2>2026年4月</h2>", "花見", "夜桜", "Fwd: 友だちの写真",
                            "桜が満開で、とてもきれいでした。", "?Year=2026&amp;Month=3"})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  EXPECT_EQ(page.find("当選"), std::string::npos);
  for (const char* picture : {"sakura.jpg", "%E5%A4%9C%E6%A1%9C.PNG", "tomodachi.jpg"})
    EXPECT_NE(page.find(std::string(picture) + "\" alt="), std::string::npos) << picture;
  size_t published = 0;
  for (const auto& f : fs::directory_iterator(demo / "site/files"))
    published += f.is_regular_file();
  EXPECT_EQ(published, 3u);

  // The broken mail, as it was sent, with the reason beside it.
  std::vector<fs::path> failed;
  for (const auto& f : fs::directory_iterator(demo / "mail/failed")) failed.push_back(f.path());
  std::sort(failed.begin(), failed.end());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(testsupport::ReadFile(failed[0]),
            testsupport::ReadFile(source / "dist/demo/mails/06-broken.eml"));
  EXPECT_EQ(failed[1].string(), failed[0].string() + ".reason.txt");
  EXPECT_NE(testsupport::ReadFile(failed[1]).find("X-Weird(1)"), std::string::npos);
}

}  // namespace
