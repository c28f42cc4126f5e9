// Passes killed at random moments over a real mailbox: after every kill the
// pass is started again, and in the end every mail is in the diary exactly
// once, the diary and the feed are well-formed, every picture is where its
// entry says and belongs to it alone, and the counter is above every number
// used. Short by default; QUILLPOST_FULL=1 runs the full form.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "e2e_support.h"
#include "registry/shell.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace e2e {
namespace {

using intake_test::FieldText;

void Setting(const std::string& name, const std::string& value) {
  registry::RegWrite("HKLM\\Software\\Quillpost3\\" + name, automation::Variant(value), "REG_SZ");
}

std::string Token(int n) { return "crash-" + std::to_string(1000 + n); }

// The components registered in the current prefix, and the settings of a
// site that receives from the server.
void Install(const SiteFolders& site, const testsupport::Dovecot& server) {
  for (const char* lib :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"})
    ASSERT_TRUE(testsupport::RegisterServer(lib)) << lib;
  Setting("POP3ServerHost", server.address());
  Setting("POP3ServerPort", std::to_string(server.pop3Port()));
  Setting("POP3ServerUserName", server.user());
  Setting("POP3ServerPassword", server.password());
  Setting("POP3ServerPasswordFlg", "0");
  Setting("BASP21TempDir", site.mail.string());
  Setting("BASP21AttachFileTempDir", site.unpack.string());
  Setting("AttachFileDir", site.pictures.string());
  Setting("SaveXMLFile", site.diary.string());
  Setting("RSSSavePath", site.feed.string());
  Setting("WebURL", "http://diary.example/display.asp");
  Setting("AttachFileID", "1");
  Setting("POP3AllowMailAddress", "writer@example.com");
}

// The n-th mail of the test, the same bytes in every run: none, one or two
// pictures, large enough that a kill lands in the middle of a copy now and
// then.
std::string TestMail(int n) {
  intake_test::MailToBuild wanted;
  wanted.subject = Token(n) + " 日記";
  wanted.body = "本文 " + Token(n) + "\r\n";
  wanted.messageId = "<" + Token(n) + "@crash.example>";
  for (int k = 0; k < n % 3; ++k) {
    std::string bytes = "PIC " + Token(n) + " " + std::to_string(k) + "\n";
    bytes += std::string(200000, static_cast<char>('a' + k));
    wanted.attachments.push_back({"photo.jpg", bytes});
  }
  return intake_test::MakeMail(wanted);
}

// The diary's text with what differs from run to run masked: the time each
// entry was recorded, and the numbers (MailID, attachments) that depend on
// how many numbers killed batches used up.
std::string Masked(const fs::path& diary) {
  std::string text = testsupport::ReadFile(diary);
  text = std::regex_replace(text, std::regex("<RcvTime>[^<]*</RcvTime>"), "<RcvTime>#</RcvTime>");
  text = std::regex_replace(text, std::regex("<MailID>[0-9]+</MailID>"), "<MailID>#</MailID>");
  return std::regex_replace(text, std::regex("(originPath=\"[^\"]*\">)[0-9]+\\."), "$1#.");
}

TEST(CrashTest, KilledPassesLoseNothingAndRecordNothingTwice) {
  const bool full =
      std::getenv("QUILLPOST_FULL") && std::string(std::getenv("QUILLPOST_FULL")) == "1";
  const int mails = full ? 100 : 30;
  const int kills = full ? 50 : 10;

  testsupport::TempPrefix prefix;
  testsupport::TempDir root("qp-crash");
  SiteFolders site(root.path());
  testsupport::Dovecot server;
  server.UseCaBundle();
  Install(site, server);
  const fs::path runner = testsupport::BinDir() / "qp_pass_runner";
  // A first pass over the empty mailbox does the password step for good,
  // and shows how long a pass that does nothing takes.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Wait(Spawn(runner, {})), 0);
  double window =
      2.0 *
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  std::mt19937 random(full ? std::random_device{}() : 20081010u);
  std::map<std::string, int> pictures;  // token -> number of pictures sent
  int delivered = 0;
  const int perRound = (mails + kills - 1) / kills;
  int cut = 0, leftWork = 0;
  for (int round = 0; round < kills; ++round) {
    for (int i = 0; i < perRound && delivered < mails; ++i, ++delivered) {
      pictures[Token(delivered)] = delivered % 3;
      server.Deliver(TestMail(delivered));
    }
    pid_t pid = Spawn(runner, {});
    // Kills spread over the time a pass takes: the window shrinks when the
    // pass was over before the kill and grows when the kill cut it.
    std::uniform_real_distribution<double> delay(0, window);
    usleep(static_cast<useconds_t>(delay(random) * 1000));
    ::kill(pid, SIGKILL);
    const bool wasCut = Wait(pid) == -SIGKILL;
    window *= wasCut ? 1.15 : 0.85;
    if (wasCut) {
      ++cut;
      bool work = false;
      for (const auto& f : fs::directory_iterator(site.mail))
        work = work || !f.path().filename().string().starts_with(".basp21");
      leftWork += work;
    }
  }
  // Left alone, the next passes finish everything.
  ASSERT_EQ(Wait(Spawn(runner, {})), 0);
  ASSERT_EQ(Wait(Spawn(runner, {})), 0);

  EXPECT_EQ(server.MessageCount(), 0u);
  ASSERT_TRUE(WellFormed(site.diary));
  ASSERT_TRUE(WellFormed(site.feed));
  auto entries = intake_test::ReadDiary(site.diary);
  std::map<std::string, int> seen;
  std::set<int64_t> numbers;
  int64_t highest = 0;
  size_t pictureFiles = 0;
  for (const auto& e : entries) {
    const std::string subject = FieldText(e, "M_Subject").value_or("");
    const std::string token = subject.substr(subject.find("crash-"), 10);
    ++seen[token];
    for (int64_t n : NumbersOf(e)) {
      EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " used twice";
      highest = std::max(highest, n);
    }
    int count = 0;
    for (const auto& f : e) {
      if (!f.originPath) continue;
      ++count;
      ++pictureFiles;
      const fs::path file = site.pictures / f.text;
      ASSERT_TRUE(fs::exists(file)) << f.text << " of " << token;
      EXPECT_EQ(testsupport::ReadFile(file).substr(0, 15), "PIC " + token + " ") << f.text;
    }
    EXPECT_EQ(count, pictures[token]) << token;
  }
  for (int n = 0; n < mails; ++n) EXPECT_EQ(seen[Token(n)], 1) << Token(n);
  EXPECT_EQ(entries.size(), static_cast<size_t>(mails));
  size_t onDisk = 0;
  for (const auto& f : fs::directory_iterator(site.pictures)) onDisk += f.is_regular_file();
  EXPECT_EQ(onDisk, pictureFiles) << "a picture that no entry names";
  EXPECT_GT(std::stoll(registry::RegRead("HKLM\\Software\\Quillpost3\\AttachFileID").ToText()),
            highest);
  for (const auto& f : fs::directory_iterator(site.mail)) {
    const std::string name = f.path().filename().string();
    EXPECT_TRUE(name.starts_with(".basp21")) << "left in the mail folder: " << name;
  }
  // The feed lists every entry.
  auto feed = testsupport::RunCommand("xmllint --xpath 'count(//*[local-name()=\"item\"])' '" +
                                      site.feed.string() + "'");
  EXPECT_EQ(feed.out, std::to_string(mails) + "\n");
  std::cout << "kills that cut a pass: " << cut << " of " << kills
            << "; of them left mail waiting or a batch record: " << leftWork << std::endl;
  EXPECT_GT(cut, 0) << "no kill landed inside a pass: the test tested nothing";

  // The same mails in a run that nothing interrupts give the same diary.
  const std::string interrupted = Masked(site.diary);
  testsupport::TempPrefix calmPrefix;
  testsupport::TempDir calmRoot("qp-calm");
  SiteFolders calm(calmRoot.path());
  Install(calm, server);
  for (int n = 0; n < mails; ++n) server.Deliver(TestMail(n));
  ASSERT_EQ(Wait(Spawn(runner, {})), 0);
  EXPECT_EQ(interrupted, Masked(calm.diary));
}

}  // namespace
}  // namespace e2e
