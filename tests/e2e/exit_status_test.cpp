// How the real program ends, started offscreen as a service host starts it:
// the exit status a unit's Restart=on-failure goes by, the line the journal
// gets, and the counter that is stored. (Fin and the window's close button
// are clicked in the window tests, which end a forked copy of the window.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "registry/shell.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string Stored(const std::string& name) {
  try {
    return registry::RegRead("HKLM\\Software\\Quillpost3\\" + name).ToText();
  } catch (const std::exception&) {
    return "<missing>";
  }
}

// The program in a prefix of its own over a diary site, every component
// registered and every folder present.
class ProgramExit : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAll();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"BASP21TempDir", site_.mail.string()},
             {"BASP21AttachFileTempDir", site_.unpack.string()},
             {"AttachFileDir", site_.pictures.string()},
             {"SaveXMLFile", site_.diary.string()},
             {"RSSSavePath", site_.feed.string()},
             {"POP3ServerPasswordFlg", "0"},
             {"POP3ServerPassword", kPassword},
             {"POP3Interval", "5"},
             {"AttachFileID", "7"},
         })
      RegAdd(name, value);
  }

  void Start() {
    // A zone far from Japan's: the journal's times must not follow it.
    pid_ = Spawn(testsupport::BinDir() / "Quillpost3", {},
                 {{"QT_QPA_PLATFORM", "offscreen"}, {"TZ", "America/New_York"}}, log_);
  }
  // The exit status; fails the test when the program is still running after
  // the time given.
  int Ended(std::chrono::seconds within = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the program did not end; it wrote:\n" << Log();
    return -1000;
  }
  // Waits until the program's output holds the text.
  bool Wrote(const std::string& text, std::chrono::seconds within = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const {
    std::error_code ec;
    return fs::exists(log_, ec) ? testsupport::ReadFile(log_) : std::string();
  }
  void TearDown() override {
    if (pid_ > 0) Kill(pid_);
  }

  static constexpr const char* kPassword = "sakura-2024-secret";
  testsupport::TempPrefix prefix_;
  testsupport::TempDataHome data_;
  testsupport::TempDir root_{"qp-exit"};
  SiteFolders site_{root_.path()};
  fs::path log_ = root_ / "stderr.txt";
  pid_t pid_ = -1;
};

// The line's time, read as Japan time, lies within two minutes of now.
void ExpectJapanTime(const std::string& log, const std::string& event) {
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(log, m,
                        std::regex("Quillpost3: " + event +
                                   " (\\d{4})/(\\d\\d)/(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d): ")))
      << log;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  const std::time_t asUtc = timegm(&t) - 9 * 3600;
  EXPECT_LT(std::abs(std::difftime(asUtc, std::time(nullptr))), 120.0) << m[0];
}

// Each way start-up fails: status 1, the message on standard error, no
// polling announced, and the stored counter as it was (start-up had not
// loaded it yet).
TEST_F(ProgramExit, EachStartUpFailureEndsWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const fs::path gone = root_ / "gone";
  const Case cases[] = {
      {"no mail component", [] { testsupport::UnregisterServer("libbasp21.so"); },
       "[Error] 本プログラムには BASP21 が必要です"},
      {"no address component", [] { testsupport::UnregisterServer("libletterwise.so"); },
       "[Error] 本プログラムには Letterwise.dll が必要です (components/letterwise)\n"},
      {"no encryption component", [] { testsupport::UnregisterServer("libsealbox.so"); },
       "[Error] 本プログラムには Sealbox.dll が必要です (components/sealbox)\n"},
      {"no library", [] { testsupport::UnregisterServer("libQuillpostDLL.so"); },
       "[Error] エラーが起きたため終了します"},
      {"no mail folder", [&] { RegAdd("BASP21TempDir", gone.string()); },
       "[Error] 「" + gone.string() + "」なディレクトリはないよ"},
      {"no unpacking folder", [&] { RegAdd("BASP21AttachFileTempDir", gone.string()); },
       "[Error] 「" + gone.string() + "」なディレクトリはないよ"},
      {"no published folder", [&] { RegAdd("AttachFileDir", gone.string()); },
       "[Error] 「" + gone.string() + "」なディレクトリはないよ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegisterAll();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"BASP21TempDir", site_.mail.string()},
             {"BASP21AttachFileTempDir", site_.unpack.string()},
             {"AttachFileDir", site_.pictures.string()}})
      RegAdd(name, value);
    c.arrange();
    fs::remove(log_);
    Start();
    EXPECT_EQ(Ended(), 1);
    const std::string log = Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("Quillpost3: start"), std::string::npos) << log;
    EXPECT_EQ(ForeignLines(log), std::vector<std::string>{}) << "one line per message";
    EXPECT_EQ(Stored("AttachFileID"), "7");
  }
}

// Without a hive nothing is registered, so every component would seem
// missing: start-up names the hive's own fault instead, with status 1.
TEST_F(ProgramExit, AHiveThatCannotBeOpenedIsNamedAsTheReason) {
  const fs::path broken = root_ / "broken";
  fs::create_directories(broken);
  testsupport::WriteFile(broken / "hive.sqlite", std::string(4096, 'x'));
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const Case cases[] = {
      {"no prefix",
       {{"QUILLPOST_PREFIX", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}},
       "the hive has no folder: set HOME or QUILLPOST_PREFIX"},
      {"not a hive", {{"QUILLPOST_PREFIX", broken.string()}}, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_);
    auto env = c.env;
    env["QT_QPA_PLATFORM"] = "offscreen";
    pid_ = Spawn(testsupport::BinDir() / "Quillpost3", {}, env, log_);
    EXPECT_EQ(Ended(), 1);
    const std::string log = Log();
    EXPECT_NE(log.find("[Error] エラーが起きたため終了します"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("BASP21"), std::string::npos) << log;
    EXPECT_EQ(log.find("Quillpost3: start"), std::string::npos) << log;
  }
}

// A stop between passes ends at once, as Fin does: status 0, the counter
// stored, and one line saying so. With no counter stored before, the
// counter start-up shows ("0") is what is stored.
TEST_F(ProgramExit, ASignalBetweenPassesEndsAsFinDoes) {
  struct Case {
    int signal;
    const char* name;
    const char* interval;
    const char* announced;
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM", "5", "polling every 5 minutes"},
      {SIGINT, "SIGINT", "5", "polling every 5 minutes"},
      {SIGTERM, "SIGTERM", "", "no mail is polled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with the interval \"" + c.interval + "\"");
    RegAdd("POP3Interval", c.interval);
    registry::RegDelete("HKLM\\Software\\Quillpost3\\AttachFileID");
    fs::remove(log_);
    Start();
    ASSERT_TRUE(Wrote(c.announced)) << Log();
    ::kill(pid_, c.signal);
    EXPECT_EQ(Ended(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find(std::string(": ") + c.name + " between passes; counter 0 stored; ending"),
              std::string::npos)
        << log;
    ExpectJapanTime(log, "stop");
    ExpectJapanTime(log, "start");
    EXPECT_EQ(Stored("AttachFileID"), "0");
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(ForeignLines(log), std::vector<std::string>{}) << log;
  }
}

// Outside a login session Qt has notes of its own (no runtime folder): they
// come as the program's lines too, so every line of standard error is one
// of the program's own, prefixed.
TEST_F(ProgramExit, QtsOwnNotesComeAsLinesOfTheProgram) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  unsetenv("XDG_RUNTIME_DIR");
  Start();
  if (saved) setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  ASSERT_TRUE(Wrote("polling every 5 minutes")) << Log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Ended(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Quillpost3: qt: warning: QStandardPaths: XDG_RUNTIME_DIR not set"),
            std::string::npos)
      << log;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    EXPECT_TRUE(log.compare(at, 12, "Quillpost3: ") == 0) << log.substr(at, end - at);
  }
  EXPECT_EQ(log.back(), '\n') << "a line left unfinished";
}

// A stop while a pass writes its batch: the batch is finished and saved,
// the pass asks for no more mail (a mail that arrives meanwhile stays on the
// server), and the program ends as Fin does with the counter of the saved
// diary. The first pass comes a minute after start-up.
TEST_F(ProgramExit, ASignalDuringAPassEndsOnceTheBatchIsSaved) {
  testsupport::Dovecot server;
  server.UseCaBundle();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"POP3ServerHost", server.address()},
           {"POP3ServerPort", std::to_string(server.pop3Port())},
           {"POP3ServerUserName", server.user()},
           {"POP3ServerPassword", server.password()},
           {"POP3Interval", "1"},
           {"POP3AllowMailAddress", "writer@example.com"},
       })
    RegAdd(name, value);
  constexpr int kMails = 40;
  const std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200000, 'j');
  for (int i = 0; i < kMails; ++i)
    server.Deliver(intake_test::MakeMail(
        {.subject = "mail " + std::to_string(i), .attachments = {{"p.jpg", picture}}}));

  Start();
  ASSERT_TRUE(Wrote("polling every 1 minutes")) << Log();
  // The pass has begun once the first received mail file is in the folder.
  auto received = [&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(site_.mail, ec))
      if (f.is_regular_file() && !f.path().filename().string().starts_with(".")) return true;
    return false;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!received() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(received()) << "no pass began; the program wrote:\n" << Log();
  ::kill(pid_, SIGTERM);
  server.Deliver(intake_test::MakeMail({.subject = "late"}));

  EXPECT_EQ(Ended(std::chrono::seconds(120)), 0);
  const std::string log = Log();
  EXPECT_NE(log.find(": SIGTERM during a pass, which ended after the batch being written"),
            std::string::npos)
      << log;
  ExpectJapanTime(log, "stop");
  const auto entries = intake_test::ReadDiary(site_.diary);
  EXPECT_EQ(entries.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(server.MessageCount(), 1u) << "the pass went on receiving after the stop";
  int64_t highest = 0;
  for (const auto& e : entries)
    for (int64_t n : NumbersOf(e)) highest = std::max(highest, n);
  EXPECT_EQ(Stored("AttachFileID"), std::to_string(highest + 1));
  for (const auto& f : fs::directory_iterator(site_.mail))
    EXPECT_TRUE(f.path().filename().string().starts_with(".")) << "left waiting: " << f.path();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(server.password()), std::string::npos);
  EXPECT_EQ(ForeignLines(log), std::vector<std::string>{}) << log;
}

}  // namespace
}  // namespace e2e
