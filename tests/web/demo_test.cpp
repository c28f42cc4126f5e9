// The demo in its short form, as CI runs it: the sample mails through a real
// Dovecot, the program and lighttpd, a reader's reply posted through the
// page, the notice mail the program sends about it to a real SMTP server,
// and the page it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "comments/comments.h"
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

  // The diary holds the writer's five mails and nothing of the stranger's.
  std::vector<std::string> subjects;
  diary::ReadEntries((demo / "site/diary.xml").string(), "M_",
                     [&](diary::Entry&& e) { subjects.push_back(e.subject.value_or("")); });
  EXPECT_EQ(subjects, (std::vector<std::string>{"梅のつぼみ", "花見", "夜桜", "花吹雪",
                                                "Fwd: 友だちの写真"}));

  // The page shows the newest month with its pictures and leads to March.
  const std::string page = testsupport::ReadFile(demo / "page.html");
  for (const char* shown :
       {"<h2>2026年4月</h2>", "花見", "夜桜", "花吹雪", "Fwd: 友だちの写真",
        "桜が満開で、とてもきれいでした。", "携帯で撮った写真です。", "?Year=2026&amp;Month=3"})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  EXPECT_EQ(page.find("当選"), std::string::npos);
  // Each picture links to its original and shows its web size.
  for (const char* picture :
       {"sakura.jpg", "%E5%A4%9C%E6%A1%9C.PNG", "IMG_20260407_071532.jpg", "tomodachi.jpg"}) {
    EXPECT_NE(page.find(std::string(picture) + "\"><img"), std::string::npos) << picture;
    EXPECT_NE(page.find(std::string(picture) + ".1600."), std::string::npos) << picture;
  }
  std::vector<fs::path> published;
  for (const auto& f : fs::directory_iterator(demo / "site/files"))
    if (f.is_regular_file()) published.push_back(f.path());
  EXPECT_EQ(published.size(), 4u);

  // The phone photo is published without where it was taken, the camera's
  // serial number and its preview, still sideways with its orientation; its
  // copies are upright and the page offers both.
  const auto photo = std::find_if(published.begin(), published.end(), [](const fs::path& p) {
    return p.filename().string().ends_with(".IMG_20260407_071532.jpg");
  });
  ASSERT_NE(photo, published.end());
  const auto tags = testsupport::RunCommand(
      "exiftool -s -a -G1 -Orientation# -DateTimeOriginal -ImageSize -GPS:all -SerialNumber "
      "-ThumbnailImage -PreviewImage '" +
      photo->string() + "' 2>&1");
  ASSERT_EQ(tags.status, 0) << tags.out;
  EXPECT_TRUE(std::regex_search(tags.out, std::regex("Orientation +: 6\n"))) << tags.out;
  EXPECT_TRUE(std::regex_search(tags.out, std::regex("DateTimeOriginal +: 2026:04:07 07:15:32")))
      << tags.out;
  EXPECT_TRUE(std::regex_search(tags.out, std::regex("ImageSize +: 4000x3000"))) << tags.out;
  for (const char* gone : {"GPS", "Serial", "Thumbnail", "Preview"})
    EXPECT_EQ(tags.out.find(gone), std::string::npos) << gone << "\n" << tags.out;
  const std::string stored = photo->filename().string();
  std::smatch img;
  ASSERT_TRUE(
      std::regex_search(page, img,
                        std::regex("<a href=\"[^\"]*/" + stored.substr(0, stored.find('.')) +
                                   "\\.IMG_20260407_071532\\.jpg\"><img [^>]*>")))
      << page;
  const std::string tag = img.str();
  EXPECT_NE(tag.find(" width=\"1200\" height=\"1600\""), std::string::npos) << tag;
  for (const auto& [side, size] : std::vector<std::pair<std::string, std::string>>{
           {"1600", "1200x1600"}, {"480", "360x480"}}) {
    const std::string name = stored + "." + side + ".jpg";
    const auto shown = testsupport::RunCommand("exiftool -s -ImageSize '" +
                                               (demo / "site/files/sized" / name).string() + "'");
    EXPECT_NE(shown.out.find(": " + size + "\n"), std::string::npos) << name << "\n" << shown.out;
    EXPECT_NE(tag.find("sized/" + name + " " + size.substr(0, size.find('x')) + "w"),
              std::string::npos)
        << tag;
  }

  // The broken mail, as it was sent, with the reason beside it.
  std::vector<fs::path> failed;
  for (const auto& f : fs::directory_iterator(demo / "mail/failed")) failed.push_back(f.path());
  std::sort(failed.begin(), failed.end());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(testsupport::ReadFile(failed[0]),
            testsupport::ReadFile(source / "dist/demo/mails/06-broken.eml"));
  EXPECT_EQ(failed[1].string(), failed[0].string() + ".reason.txt");
  EXPECT_NE(testsupport::ReadFile(failed[1]).find("1000"), std::string::npos);

  // The reply it posted through the page's form, with every spam check on:
  // in the comment file, under its entry on the page, and told to the
  // writer in one notice mail, which the demo prints decoded.
  const auto replies = comments::ReadReplies((demo / "comments/comments.xml").string());
  ASSERT_EQ(replies.size(), 1u) << run.out;
  EXPECT_EQ(replies[0].name, "デモの読者");
  EXPECT_EQ(replies[0].text, "満開の桜、見に行きたいです。\nまた写真を載せてください。");
  EXPECT_NE(run.out.find("posted through the page: 303 "), std::string::npos) << run.out;
  EXPECT_NE(page.find("コメント（1件）"), std::string::npos);
  EXPECT_NE(page.find("デモの読者"), std::string::npos);
  EXPECT_NE(page.find(">満開の桜、見に行きたいです。<br>また写真を載せてください。<"),
            std::string::npos);

  std::vector<fs::path> received;
  for (const char* box : {"new", "cur"})
    for (const auto& f : fs::directory_iterator(demo / "smtp/mail" / box))
      received.push_back(f.path());
  ASSERT_EQ(received.size(), 1u) << run.out;
  const std::string mail = testsupport::ReadFile(received[0]);
  EXPECT_TRUE(std::regex_search(mail, std::regex("\nTo: <?writer@example\\.jp>?\r?\n"))) << mail;
  const size_t shown = run.out.find("the notice mail the program sent:");
  ASSERT_NE(shown, std::string::npos) << run.out;
  const std::string notice = run.out.substr(shown);
  for (const std::string& told :
       {std::string("From: writer@example.jp"), std::string("To: writer@example.jp"),
        std::string("デモの読者"), std::string("満開の桜、見に行きたいです。"),
        "/Quillpost3/display.asp?Year=2026&Month=4#m" + replies[0].mailId})
    EXPECT_NE(notice.find(told), std::string::npos) << told << "\n" << notice;
}

// The processes whose parent is `pid`, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(Demo, CtrlCStopsEverythingItStarted) {
  testsupport::TempDir root("qp-demo");
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string build = testsupport::BinDir().parent_path().string();
  const std::string dir = (root / "demo").string();
  const std::string script = std::string(QP_SOURCE_DIR) + "/scripts/demo.sh";
  pid_t demo = fork();
  ASSERT_GE(demo, 0);
  if (demo == 0) {
    dup2(out[1], 2);
    dup2(open("/dev/null", O_WRONLY), 1);
    close(out[0]);
    setenv("QUILLPOST_BUILD", build.c_str(), 1);
    setenv("QUILLPOST_DEMO_DIR", dir.c_str(), 1);
    unsetenv("DEMO_ONESHOT");
    signal(SIGINT, SIG_DFL);
    execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // What it says until it waits for Ctrl-C.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (said.find("press Ctrl-C") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  const std::vector<pid_t> started = ChildrenOf(demo);
  ASSERT_NE(said.find("press Ctrl-C"), std::string::npos) << said;
  // Dovecot, the SMTP server, lighttpd and the program (a `sleep` of its
  // waiting loop may be among them too).
  EXPECT_GE(started.size(), 4u) << said;

  // A terminal's Ctrl-C reaches the script alone: what it started runs in
  // sessions of their own.
  ASSERT_EQ(kill(demo, SIGINT), 0);
  int status = -1;
  for (int i = 0; i < 300 && waitpid(demo, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "the demo did not end on Ctrl-C";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (pid_t pid : started) EXPECT_FALSE(Alive(pid)) << "process " << pid << " still runs";
}

}  // namespace
