// The real program, started offscreen as a service host starts it, with
// settings written by the reg tool and the components registered by the
// regsvr tool, over a Dovecot mailbox holding public test mails and mails
// of our own with pictures. The first pass comes at the first timer tick, a
// minute after start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "e2e_support.h"
#include "registry/shell.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace e2e {
namespace {

using intake_test::FieldText;

std::string Corpus(const std::string& file) {
  return testsupport::ReadFile(testsupport::CorpusDir() / "test-mails" / "normal" / file);
}

TEST(ProgramEndToEnd, TheFirstPassTurnsTheMailboxIntoDiaryPicturesAndFeed) {
  testsupport::TempPrefix prefix;
  testsupport::TempDir root("qp-e2e");
  SiteFolders site(root.path());
  testsupport::Dovecot server;
  server.UseCaBundle();

  RegisterAll();
  const std::map<std::string, std::string> settings = {
      {"POP3ServerHost", server.address()},
      {"POP3ServerPort", std::to_string(server.pop3Port())},
      {"POP3ServerUserName", server.user()},
      {"POP3ServerPassword", server.password()},
      {"POP3ServerPasswordFlg", "0"},
      {"POP3Interval", "1"},
      {"BASP21TempDir", site.mail.string()},
      {"BASP21AttachFileTempDir", site.unpack.string()},
      {"AttachFileDir", site.pictures.string()},
      {"SaveXMLFile", site.diary.string()},
      {"RSSSavePath", site.feed.string()},
      {"WebURL", "http://diary.example/display.asp"},
      {"thisisTitle", "桜の日記"},
      {"AttachFileID", "1"},
      {"POP3AllowMailAddress", "test@example.com,sender@example.ne.jp,writer@example.com"},
      {"NoSaveMailHeader", "received"},
  };
  for (const auto& [name, value] : settings) RegAdd(name, value);

  // Public mails: ISO-2022-JP encoded, raw code page 932, a phone's
  // decorated mail with inline pictures; ours with pictures; one stranger.
  server.Deliver(Corpus("headers/subject/base64-iso-2022-jp.eml"));
  server.Deliver(Corpus("headers/subject/raw-cp932.eml"));
  server.Deliver(Corpus("decomail/docomo-iso-2022-jp.eml"));
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'j');
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(3000, 'p');
  server.Deliver(intake_test::MakeMail({.subject = "=?UTF-8?B?6Iqx6KaL?=",  // 花見
                                        .body = "桜が\r\n満開\r\n\r\nでした\r\n",
                                        .attachments = {{"sakura.jpg", jpeg}}}));
  server.Deliver(intake_test::MakeMail(
      {.subject = "two pictures",
       .attachments = {{"C:\\Users\\me\\a.jpg", jpeg}, {"b.png", png, "image/png"}}}));
  server.Deliver(intake_test::MakeMail({.from = "stranger@example.net", .subject = "spam"}));

  const fs::path journal = root.path() / "stderr.txt";
  const pid_t pid =
      Spawn(testsupport::BinDir() / "Quillpost3", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, journal);
  auto done = [&] {
    std::error_code ec;
    return server.MessageCount() == 0 && fs::exists(site.feed, ec) &&
           intake_test::ReadDiary(site.diary).size() == 5;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  bool finished = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended on its own";
    if (fs::exists(site.feed) && done()) {
      finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0) << "SIGTERM between passes ends as Fin does";
  ASSERT_TRUE(finished) << "no finished pass within the time";

  auto entries = intake_test::ReadDiary(site.diary);
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> subjects;
  for (const auto& e : entries) subjects.push_back(FieldText(e, "M_Subject").value_or(""));
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"テスト", "①②③", "デコメール", "花見", "two pictures"}));
  EXPECT_EQ(FieldText(entries[3], "M_body"), "桜が満開\r\nでした");
  for (const auto& e : entries) {
    EXPECT_FALSE(FieldText(e, "M_Received")) << "NoSaveMailHeader";
    EXPECT_TRUE(FieldText(e, "M_Date").value_or("").find('/') != std::string::npos);
  }

  // Every picture under its number, the numbers running through the entries.
  int64_t next = 1;
  size_t pictures = 0;
  for (const auto& e : entries) {
    for (const auto& f : e) {
      if (f.originPath) {
        EXPECT_EQ(f.text, std::to_string(next) + "." + *f.originPath);
        EXPECT_TRUE(fs::exists(site.pictures / f.text)) << f.text;
        ++pictures;
        ++next;
      }
    }
    EXPECT_EQ(FieldText(e, "MailID"), std::to_string(next++));
  }
  EXPECT_GE(pictures, 4u);  // the phone's inline pictures and ours
  EXPECT_EQ(testsupport::ReadFile(site.pictures / (FieldText(entries[3], "M_file").value_or("?"))),
            jpeg);
  bool windowsName = false;
  for (const auto& f : entries[4])
    if (f.originPath == "a.jpg") windowsName = true;
  EXPECT_TRUE(windowsName) << "a Windows path as a file name keeps its last part";
  EXPECT_EQ(registry::RegRead("HKLM\\Software\\Quillpost3\\AttachFileID").ToText(),
            std::to_string(next));

  // What the journal of a service shows of the run, one line per event:
  // start-up, the stranger's mail, the pass, the end on SIGTERM; never the
  // password.
  const std::string log = testsupport::ReadFile(journal);
  auto has = [&](const std::string& text) { return log.find(text) != std::string::npos; };
  EXPECT_TRUE(has("Quillpost3: start ")) << log;
  EXPECT_TRUE(has("polling every 1 minutes")) << log;
  EXPECT_TRUE(has("from stranger@example.net, subject \"spam\": not on the list\n")) << log;
  EXPECT_TRUE(has(", recorded 5 (MailID ")) << log;
  EXPECT_TRUE(has(", rejected 1, failed 0")) << log;
  EXPECT_TRUE(has("SIGTERM between passes; counter " + std::to_string(next) + " stored")) << log;
  EXPECT_FALSE(has(server.password())) << log;
  EXPECT_EQ(ForeignLines(log), std::vector<std::string>{}) << log;

  // Nothing waits: the mail component's own record of message ids is all
  // that stays.
  for (const auto& f : fs::directory_iterator(site.mail))
    EXPECT_TRUE(f.path().filename().string().starts_with(".basp21")) << f.path();

  // The feed, through three outside readers. (The diary holds ①②③ in code
  // page 932, as the web pages read it; xmllint's Shift_JIS is the strict
  // one, so the diary is read by the XML layer above and not by xmllint.)
  EXPECT_TRUE(WellFormed(site.feed));
  auto rapper =
      testsupport::RunCommand("rapper -q -i rdfxml -c " + Quote(site.feed.string()) + " 2>&1");
  EXPECT_EQ(rapper.status, 0) << rapper.out;
  auto parsed = testsupport::RunCommand(
      "/usr/bin/python3 -c 'import feedparser,sys; d=feedparser.parse(sys.argv[1]); "
      "print(len(d.entries)); [print(e.title) for e in d.entries]' " +
      Quote(site.feed.string()));
  ASSERT_EQ(parsed.status, 0) << parsed.out;
  EXPECT_EQ(parsed.out, "5\nテスト\n①②③\nデコメール\n花見\ntwo pictures\n");
}

}  // namespace
}  // namespace e2e
