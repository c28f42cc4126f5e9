// RcvMail against a real Dovecot on loopback: the dialogue variants, the
// failures a user sees as text, and what is left in the mailbox afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "basp21/basp21.h"
#include "fake_pop3.h"
#include "receive.h"
#include "testsupport/dovecot.h"
#include "testsupport/net.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using automation::Variant;
using testsupport::Dovecot;

std::string Mail(const std::string& subject, size_t bodyLines = 3) {
  std::string m = "From: writer@example.jp\r\nTo: diary@example.jp\r\nSubject: " + subject +
                  "\r\nDate: Thu, 31 Oct 2013 09:16:11 +0900\r\nMessage-ID: <" + subject +
                  "@example.jp>\r\n\r\n";
  for (size_t i = 0; i < bodyLines; ++i)
    m += "line " + std::to_string(i) + " of " + subject + "\r\n";
  // A line that POP3 must dot-stuff and the client must unstuff.
  m += ".hidden dot line\r\n";
  return m;
}

// The RcvMail calls of one pass: one component object, as the intake
// holds it, so that what a call had to say reaches the text the pass ends
// with.
class Pass {
 public:
  Pass(const testsupport::FakePop3& server, const testsupport::FakePop3Options& options,
       const fs::path& folder)
      : arguments_{Variant(server.ServerText()), Variant(options.user), Variant(options.password),
                   Variant("SAVEALLD"), Variant(folder.string())} {}
  Variant RcvMail() { return component_->Call("RcvMail", arguments_); }

 private:
  automation::ObjectPtr component_ = basp21::CreateComponent();
  std::vector<Variant> arguments_;
};

// One RcvMail of every mail on the fake server into `folder`.
Variant ReceiveAllFrom(const testsupport::FakePop3& server,
                       const testsupport::FakePop3Options& options, const fs::path& folder) {
  return Pass(server, options, folder).RcvMail();
}

// Runs a receive in a child process that dies at `cut` (exit status 9).
// Gives the child's process id when it died there, else -1.
pid_t ReceiveKilledAt(const basp21::ReceiveRequest& request, basp21::SessionPoint cut) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    basp21::Receive(request, [&](basp21::SessionPoint p, int) {
      if (p == cut) _exit(9);
    });
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 9 ? pid : -1;
}

class RcvMailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DovecotOptions options;
    options.pop3sOnStandardPort = true;  // POP3S is spoken on port 995 only
    server_ = new Dovecot(options);
    server_->UseCaBundle();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->running()) server_->Start();
    server_->UseCaBundle();
    server_->Clear();
  }

  Variant RcvMail(const std::string& serverText, const std::string& password,
                  const fs::path& folder) {
    auto component = basp21::CreateComponent();
    return component->Call("RcvMail",
                           {Variant(serverText), Variant(server_->user()), Variant(password),
                            Variant("SAVEALLD"), Variant(folder.string())});
  }
  Variant RcvMail(bool pop3s = false) {
    return RcvMail(server_->ServerText(pop3s), server_->password(), folder_.path());
  }

  static std::vector<std::string> Contents(const Variant& result) {
    std::vector<std::string> out;
    for (auto& p : result.AsArray()) out.push_back(testsupport::ReadFile(p.AsText()));
    return out;
  }

  static Dovecot* server_;
  testsupport::TempDir folder_{"qp-rcv"};
};
Dovecot* RcvMailTest::server_ = nullptr;

TEST_F(RcvMailTest, PlainPortUsesStlsAndPop3sPortSpeaksTls) {
  const size_t logStart = server_->Log().size();
  for (bool pop3s : {false, true}) {
    SCOPED_TRACE(pop3s ? "POP3S" : "POP3 + STLS");
    const std::string mail = Mail(pop3s ? "over-pop3s" : "over-stls");
    server_->Deliver(mail);
    Variant result = RcvMail(pop3s);
    ASSERT_TRUE(result.IsArray()) << result.ToText() << server_->Log();
    ASSERT_EQ(result.AsArray().size(), 1u);
    const std::string path = result.AsArray()[0].AsText();
    EXPECT_EQ(fs::path(path).parent_path(), folder_.path());
    EXPECT_EQ(testsupport::ReadFile(path), mail);
    EXPECT_EQ(server_->MessageCount(), 0u);
  }
  // Both logins went over TLS; none in the clear.
  const std::string log = server_->WaitForLog(logStart, "pop3-login: Info: Login:", 2);
  size_t logins = 0, tls = 0;
  for (size_t p = 0; (p = log.find("pop3-login: Info: Login:", p)) != std::string::npos; ++p) {
    ++logins;
    size_t eol = log.find('\n', p);
    const std::string line = log.substr(p, eol - p);
    if (line.find(", TLS") != std::string::npos) ++tls;
    // The strongest of PLAIN, LOGIN and CRAM-MD5 that the server offers.
    EXPECT_NE(line.find("method=CRAM-MD5"), std::string::npos) << line;
  }
  EXPECT_EQ(logins, 2u) << log;
  EXPECT_EQ(tls, logins) << log;
}

TEST_F(RcvMailTest, EmptyMailboxSaysSo) {
  Variant result = RcvMail();
  ASSERT_TRUE(result.IsText());
  EXPECT_EQ(result.AsText(), "新着メールはありません");
  EXPECT_TRUE(fs::is_empty(folder_.path()) ||
              std::all_of(fs::directory_iterator(folder_.path()), fs::directory_iterator(),
                          [](auto& e) { return e.path().filename() == basp21::kIdRecordName; }));
}

TEST_F(RcvMailTest, BatchComesWholeOnceAndLeavesTheMailboxEmpty) {
  std::vector<std::string> sent;  // sorted, as the subjects count up
  for (int i = 0; i < 25; ++i) {
    sent.push_back(Mail("batch-" + std::to_string(100 + i), 50 + i));
    server_->Deliver(sent.back());
  }
  Variant result = RcvMail();
  ASSERT_TRUE(result.IsArray()) << result.ToText();
  std::vector<std::string> got = Contents(result);
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == sent) << "the batch differs from what was delivered";
  std::set<std::string> names;
  for (auto& p : result.AsArray()) names.insert(p.AsText());
  EXPECT_EQ(names.size(), sent.size());
  EXPECT_EQ(server_->MessageCount(), 0u);
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(folder_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_EQ(RcvMail().ToText(), "新着メールはありません");
  // Once the server no longer lists them, their ids leave the record.
  EXPECT_EQ(testsupport::ReadFile(folder_ / basp21::kIdRecordName), "");
}

TEST_F(RcvMailTest, SecondReceiveIntoTheSameFolderWaitsItsTurn) {
  server_->Deliver(Mail("kept"));
  int fd = open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // as a receive in progress holds it
  Variant busy = RcvMail();
  close(fd);
  ASSERT_TRUE(busy.IsText());
  EXPECT_EQ(busy.AsText().rfind("同じフォルダーへの受信がほかで実行中です", 0), 0u);
  EXPECT_EQ(server_->MessageCount(), 1u);
  EXPECT_TRUE(RcvMail().IsArray());
}

TEST_F(RcvMailTest, MailArrivingBetweenCallsComesWithTheNextCallOnly) {
  const std::string first = Mail("first"), second = Mail("second");
  server_->Deliver(first);
  Variant one = RcvMail();
  ASSERT_TRUE(one.IsArray()) << one.ToText();
  EXPECT_EQ(Contents(one), std::vector<std::string>{first});
  server_->Deliver(second);
  Variant two = RcvMail();
  ASSERT_TRUE(two.IsArray()) << two.ToText();
  EXPECT_EQ(Contents(two), std::vector<std::string>{second});
  EXPECT_NE(one.AsArray()[0].AsText(), two.AsArray()[0].AsText());
  EXPECT_TRUE(fs::exists(one.AsArray()[0].AsText()));  // never overwritten
  EXPECT_EQ(RcvMail().ToText(), "新着メールはありません");
}

TEST_F(RcvMailTest, WrongPasswordIsRefusedAndTouchesNothing) {
  server_->Deliver(Mail("kept"));
  Variant result = RcvMail(server_->ServerText(), "wrong-password", folder_.path());
  ASSERT_TRUE(result.IsText());
  EXPECT_NE(result.AsText().find("ログインを拒否しました"), std::string::npos) << result.AsText();
  EXPECT_EQ(server_->MessageCount(), 1u);
}

TEST_F(RcvMailTest, UntrustedCertificateFailsTlsOnBothPortsWithoutFallingBackToPlain) {
  server_->Deliver(Mail("kept"));
  const size_t logStart = server_->Log().size();
  unsetenv("CURL_CA_BUNDLE");  // only the system's store: it does not know the test's certificate
  for (bool pop3s : {false, true}) {
    Variant result = RcvMail(pop3s);
    ASSERT_TRUE(result.IsText());
    EXPECT_NE(result.AsText().find("TLS 接続に失敗しました"), std::string::npos) << result.AsText();
  }
  server_->UseCaBundle();
  EXPECT_EQ(server_->MessageCount(), 1u);
  // The server saw both handshakes fail, and no login.
  const std::string log = server_->WaitForLog(logStart, "SSL_accept() failed", 2);
  EXPECT_EQ(log.find("Login: user=<diary>"), std::string::npos) << log;
  EXPECT_NE(log.find("SSL_accept() failed"), std::string::npos) << log;
}

TEST_F(RcvMailTest, ServerThatIsNotRunningCannotBeReached) {
  // A port that was free a moment ago: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  Variant result = RcvMail("127.0.0.1\t" + std::to_string(ntohs(a.sin_port)), "x", folder_.path());
  ASSERT_TRUE(result.IsText());
  EXPECT_NE(result.AsText().find("接続できません"), std::string::npos) << result.AsText();
}

TEST_F(RcvMailTest, BadArgumentsGiveClearTexts) {
  struct Case {
    std::string server;
    std::string expected;
  } cases[] = {
      {"", "POP3 サーバーの指定が正しくありません"},
      {"127.0.0.1\tpop", "POP3 サーバーの指定が正しくありません"},
      {"127.0.0.1\t70000", "POP3 サーバーの指定が正しくありません"},
      // Nothing of the host may reach the URL as a path or a user part.
      {"evil@127.0.0.1/x\t110", "POP3 サーバーの指定が正しくありません"},
  };
  for (auto& c : cases) {
    Variant r = RcvMail(c.server, "x", folder_.path());
    ASSERT_TRUE(r.IsText()) << c.server;
    EXPECT_EQ(r.AsText().rfind(c.expected, 0), 0u) << r.AsText();
  }
  Variant noFolder = RcvMail(server_->ServerText(), server_->password(), folder_ / "missing");
  EXPECT_EQ(noFolder.AsText().rfind("受信メールを保存するフォルダーがありません", 0), 0u);
  auto component = basp21::CreateComponent();
  EXPECT_THROW(
      component->Call("RcvMail", {Variant(server_->ServerText()), Variant("u"), Variant("p"),
                                  Variant("LIST"), Variant(folder_.path().string())}),
      automation::Error);
}

// The server is killed (every process at once, so the session ends without
// QUIT) at one point of a retrieval of five mails. After it is back, the
// following calls must bring every mail exactly once, and the mailbox must
// end empty: nothing gone from both sides, nothing saved twice.
// After an interrupted receive: calls again until the mailbox is empty, then
// demands that what the calls brought (with what came before) is every sent
// mail exactly once, that the server holds nothing, and that the folder
// holds one file per mail and no temporary one.
void ReceiveTheRestAndExpectEachMailOnce(const basp21::ReceiveRequest& request,
                                         std::vector<std::string> received,
                                         const std::vector<std::string>& sent,
                                         const fs::path& folder) {
  for (int call = 0; call < 5; ++call) {
    basp21::ReceiveResult r = basp21::Receive(request);
    for (auto& p : r.saved) received.push_back(testsupport::ReadFile(p));
    if (r.failure == basp21::ReceiveFailure::NoMail) break;
    ASSERT_EQ(r.failure, basp21::ReceiveFailure::None) << basp21::FailureText(r);
  }
  std::sort(received.begin(), received.end());
  EXPECT_TRUE(received == sent) << received.size() << " received of " << sent.size();
  size_t files = 0;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != basp21::kIdRecordName) ++files;
  EXPECT_EQ(files, sent.size());
}

TEST_F(RcvMailTest, ServerKilledAtAnyPointLosesNothingAndSavesNothingTwice) {
  using basp21::SessionPoint;
  struct Cut {
    SessionPoint point;
    int index;
    const char* name;
  } cuts[] = {
      {SessionPoint::Listed, -1, "after the listing"},
      {SessionPoint::RetrieveStarted, 0, "inside the first RETR"},
      {SessionPoint::RetrieveStarted, 3, "inside the fourth RETR"},
      {SessionPoint::Saved, 0, "after saving the first, before its DELE"},
      {SessionPoint::Saved, 2, "after saving the third, before its DELE"},
      {SessionPoint::Deleted, 1, "after the second DELE"},
      {SessionPoint::Deleted, 4, "after the last DELE"},
      {SessionPoint::BeforeQuit, -1, "before QUIT"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    if (!server_->running()) server_->Start();
    server_->Clear();
    testsupport::TempDir folder("qp-fault");
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
      // Large enough that a cut inside RETR leaves part of it unsent.
      sent.push_back(Mail(std::string("fault-") + cut.name + "-" + std::to_string(i), 20000));
      server_->Deliver(sent.back());
    }
    std::sort(sent.begin(), sent.end());
    basp21::ReceiveRequest request{server_->ServerText(), server_->user(), server_->password(),
                                   folder.path()};
    bool killed = false;
    auto hook = [&](SessionPoint p, int index) {
      if (!killed && p == cut.point && index == cut.index) {
        killed = true;
        server_->Kill();
      }
    };
    std::vector<std::string> received;
    basp21::ReceiveResult first = basp21::Receive(request, hook);
    ASSERT_TRUE(killed);
    for (auto& p : first.saved) received.push_back(testsupport::ReadFile(p));
    server_->Start();
    ReceiveTheRestAndExpectEachMailOnce(request, std::move(received), sent, folder.path());
    EXPECT_EQ(server_->MessageCount(), 0u);
  }
}

// The receiving process itself dies (SIGKILL-like: no destructor runs) at
// the points between flushing a batch and deleting it on the server. The
// next call must bring every message exactly once and leave no temporary
// file: a recorded temporary file is put in place, a recorded message
// still on the server is only deleted.
TEST_F(RcvMailTest, ReceiverKilledBetweenIdRecordAndDeletionLosesNothingAndSavesNothingTwice) {
  using basp21::SessionPoint;
  for (SessionPoint cut : {SessionPoint::IdsRecorded, SessionPoint::Saved}) {
    SCOPED_TRACE(cut == SessionPoint::IdsRecorded ? "after the id record, before the renames"
                                                  : "after the renames, before the deletions");
    server_->Clear();
    testsupport::TempDir folder("qp-kill");
    std::vector<std::string> sent;
    for (int i = 0; i < 8; ++i) {
      sent.push_back(
          Mail("killed-" + std::to_string(static_cast<int>(cut)) + "-" + std::to_string(i)));
      server_->Deliver(sent.back());
    }
    std::sort(sent.begin(), sent.end());
    basp21::ReceiveRequest request{server_->ServerText(), server_->user(), server_->password(),
                                   folder.path()};
    ASSERT_GT(ReceiveKilledAt(request, cut), 0) << "the cut was never reached";
    // What the killed call had put in place already counts as received.
    std::vector<std::string> received;
    for (auto& e : fs::directory_iterator(folder.path())) {
      std::string name = e.path().filename().string();
      if (name[0] != '.') received.push_back(testsupport::ReadFile(e.path()));
    }
    if (cut == SessionPoint::IdsRecorded) {
      // The messages put in place keep the server's order, in the list and
      // in their names, as if the call had not been cut.
      basp21::ReceiveResult r = basp21::Receive(request);
      ASSERT_EQ(r.failure, basp21::ReceiveFailure::None) << basp21::FailureText(r);
      std::vector<std::string> got;
      for (auto& p : r.saved) got.push_back(testsupport::ReadFile(p));
      EXPECT_TRUE(got == sent) << "not in the order the server sent them";
      std::vector<std::string> byName = r.saved;
      std::sort(byName.begin(), byName.end());
      EXPECT_EQ(byName, r.saved);
      received.insert(received.end(), got.begin(), got.end());
    }
    ReceiveTheRestAndExpectEachMailOnce(request, std::move(received), sent, folder.path());
    EXPECT_EQ(server_->MessageCount(), 0u);
  }
}

// A call killed after recording a batch's ids leaves its messages under their
// temporary names; the next call puts them in place and hands them back
// first, in the order the server listed them, whatever order the folder
// lists its files in, and also when the server cannot be reached then. It
// also clears what the dead call left of its own.
TEST_F(RcvMailTest, CutShortCallsFilesComeBackInTheServersOrder) {
  using basp21::SessionPoint;
  for (bool serverDown : {false, true}) {
    SCOPED_TRACE(serverDown ? "the server down at the next call" : "the server up");
    server_->Clear();
    testsupport::TempDir folder("qp-order");
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
      sent.push_back(Mail("order-" + std::to_string(100 + i)));
      server_->Deliver(sent.back());
    }
    basp21::ReceiveRequest request{server_->ServerText(), server_->user(), server_->password(),
                                   folder.path()};
    const pid_t pid = ReceiveKilledAt(request, SessionPoint::IdsRecorded);
    ASSERT_GT(pid, 0) << "the cut was never reached";
    // What a writer of the id record leaves when it is killed before its
    // rename: the dead one's goes; a live one's, and other names, stay.
    const std::string recordTemp = std::string(".") + basp21::kIdRecordName + ".tmp.";
    const fs::path dead = folder / (recordTemp + std::to_string(pid) + ".0.4711");
    const fs::path live = folder / (recordTemp + "1.0.4711");
    const fs::path other = folder / (".notes.txt.tmp." + std::to_string(pid) + ".0.4711");
    for (const fs::path& f : {dead, live, other}) testsupport::WriteFile(f, "leftover");
    auto component = basp21::CreateComponent();
    // A port nobody listens on stands for a server that is down (a killed
    // Dovecot may leave a lock behind that holds up its next session).
    auto call = [&](bool down) {
      return component->Call("RcvMail", {Variant(down ? "127.0.0.1\t1" : request.server),
                                         Variant(request.user), Variant(request.password),
                                         Variant("SAVEALLD"), Variant(folder.path().string())});
    };
    Variant result = call(serverDown);
    ASSERT_TRUE(result.IsArray()) << result.ToText();
    EXPECT_TRUE(Contents(result) == sent) << "not in the server's order";
    // The name form the caller relies on.
    for (auto& p : result.AsArray())
      EXPECT_TRUE(std::regex_match(fs::path(p.AsText()).filename().string(),
                                   std::regex(R"(\d{8}-\d{6}-\d{4,}\.eml)")))
          << p.AsText();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    // The recorded messages leave the server without coming again.
    Variant after = call(false);
    EXPECT_TRUE(after.IsText());
    EXPECT_EQ(server_->MessageCount(), 0u);
    // What was deleted unread is said, and nothing else.
    const std::string deletedUnread = "前回の受信で保存済みのメール 30 通を、受信し直さずに";
    if (!serverDown) {
      EXPECT_EQ(after.ToText().rfind(deletedUnread, 0), 0u) << after.ToText();
    }
    // The failure of the call that still handed back files is what the
    // window shows at the end, not lost behind "no mail".
    if (serverDown) {
      EXPECT_EQ(after.ToText().rfind("POP3 サーバーに接続できません", 0), 0u);
      EXPECT_NE(after.ToText().find(" / " + deletedUnread), std::string::npos) << after.ToText();
    }
  }
}

// Another machine without STLS gets no login at all, by no method, not
// even one that sends only a digest of a challenge (whoever strips STLS on
// the way chooses the challenge); it keeps its mail, and the window says
// why. The machine itself (any 127.x address) may take a clear login. The
// fake server records every line, as anyone on the way would read it; it
// stands for another machine on this machine's own address outside
// 127.0.0.0/8.
TEST(RcvMailPlainText, WithoutTlsNoLoginGoesToAnotherMachine) {
  const std::optional<std::string> remote = testsupport::NonLoopbackAddress();
  struct Row {
    const char* name;
    std::string address;
    bool apop;
    std::vector<std::string> sasl;
    bool clearLogin;
  };
  std::vector<Row> rows = {
      // The machine itself: nobody listens in between.
      {"USER/PASS on 127.0.0.1", "127.0.0.1", false, {}, true},
      {"USER/PASS on 127.0.0.2", "127.0.0.2", false, {}, true},
      {"CRAM-MD5 on 127.0.0.2", "127.0.0.2", false, {"CRAM-MD5"}, false},
  };
  if (remote) {
    rows.push_back(
        {"every login offered", *remote, true, {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5"}, true});
    rows.push_back({"APOP only", *remote, true, {}, false});
    rows.push_back({"CRAM-MD5 only", *remote, false, {"CRAM-MD5"}, false});
    rows.push_back({"USER/PASS only", *remote, false, {}, true});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + std::string(" at ") + r.address);
    testsupport::FakePop3Options options;
    options.address = r.address;
    options.apop = r.apop;
    options.sasl = r.sasl;
    options.clearLogin = r.clearLogin;
    testsupport::FakePop3 server(options);
    testsupport::TempDir folder("qp-rcv");
    Variant result = ReceiveAllFrom(server, options, folder.path());
    const std::vector<std::string> lines = server.Received();
    std::string all;
    for (auto& l : lines) all += l + "\n";
    std::vector<std::string> logins;
    for (auto& l : lines) {
      std::string command = l.substr(0, l.find(' '));
      std::transform(command.begin(), command.end(), command.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (command == "APOP" || command == "AUTH" || command == "USER" || command == "PASS")
        logins.push_back(l);
    }
    if (r.address == remote) {
      EXPECT_TRUE(logins.empty()) << all;
      EXPECT_EQ(all.find(options.password), std::string::npos) << all;
      ASSERT_TRUE(result.IsText()) << all;
      for (const char* why : {"暗号化 (STLS) に対応していない", "パスワードを送らず",
                              "メールはサーバーに残っています", r.address.c_str()})
        EXPECT_NE(result.AsText().find(why), std::string::npos) << why << ": " << result.AsText();
      EXPECT_FALSE(server.MessageTaken());
      EXPECT_TRUE(fs::is_empty(folder.path()));
      continue;
    }
    ASSERT_TRUE(result.IsArray()) << result.ToText() << "\n" << all;
    ASSERT_EQ(result.AsArray().size(), 1u);
    EXPECT_EQ(testsupport::ReadFile(result.AsArray()[0].AsText()), options.message);
    EXPECT_TRUE(server.MessageTaken());
    EXPECT_FALSE(logins.empty()) << all;
  }
  if (!remote) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
}

// What counts as the machine itself is decided by the address alone.
TEST(RcvMailPlainText, LoopbackIsTheWhole127NetAndIpv6Loopback) {
  const std::pair<const char*, bool> rows[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"192.0.2.2", false},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::2", false},
      {"::127.0.0.1", false},  // the old IPv4-compatible form
  };
  for (auto [text, loopback] : rows) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(text, nullptr, &hints, &found), 0) << text;
    EXPECT_EQ(basp21::IsLoopback(found->ai_addr), loopback) << text;
    freeaddrinfo(found);
  }
}

// The deletions go out once every message is safe, after the last
// retrieval, all in one write where the server allows several commands at
// once, and one at a time where it does not; either way every message comes
// once and leaves the server at QUIT.
TEST(RcvMailRoundTrips, DeletionsGoOutTogetherAfterTheLastRetrieval) {
  for (auto [pipelining, uidl] : {std::pair{true, true}, {false, true}, {true, false}}) {
    SCOPED_TRACE(std::string(pipelining ? "PIPELINING" : "one command at a time") +
                 (uidl ? "" : ", no UIDL"));
    testsupport::FakePop3Options options;
    options.address = "127.0.0.1";
    options.messages = 40;
    options.pipelining = pipelining;
    options.uidl = uidl;
    testsupport::FakePop3 server(options);
    testsupport::TempDir folder("qp-rcv");
    Variant result = ReceiveAllFrom(server, options, folder.path());
    ASSERT_TRUE(result.IsArray()) << result.ToText();
    EXPECT_EQ(result.AsArray().size(), 40u);
    EXPECT_EQ(server.Remaining(), 0);
    std::vector<testsupport::ReceivedLine> lines = server.ReceivedLines();
    size_t lastRetr = 0, firstDele = lines.size();
    std::set<int> deleReads, retrReads;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.starts_with("RETR")) {
        lastRetr = i;
        retrReads.insert(lines[i].read);
      }
      if (lines[i].text.starts_with("DELE")) {
        firstDele = std::min(firstDele, i);
        deleReads.insert(lines[i].read);
      }
    }
    EXPECT_LT(lastRetr, firstDele);
    EXPECT_EQ(lines.back().text, "QUIT");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const testsupport::ReceivedLine& l) { return l.text == "QUIT"; }),
              1);
    if (pipelining) {
      EXPECT_EQ(deleReads.size(), 1u);   // all 40 in one write
      EXPECT_LT(retrReads.size(), 40u);  // retrievals overlap
    } else {
      EXPECT_EQ(deleReads.size(), 40u);
      EXPECT_EQ(retrReads.size(), 40u);
    }
  }
}

// A server whose ids are message numbers gives id 1 again to the next mail
// once the first is gone. Each call must bring the mail on the server that
// it has not saved yet, whether the call before it ended with QUIT or was
// cut short, and a mail saved by a call cut short leaves the server
// without coming twice.
TEST(RcvMailIds, AnIdGivenAgainBringsTheNewMailAndACutCallIsFinishedOnce) {
  enum class End { Quit, CutBeforeQuit, QuitAnswerLost };
  const struct Row {
    const char* name;
    End end;
    const char* secondSubject;
  } rows[] = {
      // The same size as the first: only the id tells them apart.
      {"the first call ends with QUIT", End::Quit, "again"},
      {"the first call is cut after its DELE, before QUIT", End::CutBeforeQuit, "again"},
      // Whether the first mail is gone is not known: its id stays, and only
      // the size that LIST gives tells the new mail from it.
      {"the first call's QUIT commits, its answer never comes", End::QuitAnswerLost,
       "second-of-another-size"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::FakePop3Options options;
    options.address = "127.0.0.1";
    options.messages = 0;
    options.idsAreNumbers = true;
    testsupport::FakePop3 server(options);
    testsupport::TempDir folder("qp-ids");
    const std::string first = Mail("first"), second = Mail(r.secondSubject);
    server.Deliver(first);
    basp21::ReceiveRequest request{server.ServerText(), options.user, options.password,
                                   folder.path()};
    if (r.end == End::QuitAnswerLost) server.LoseNextQuitAnswer();
    basp21::ReceiveResult one = basp21::Receive(request, [&](basp21::SessionPoint p, int) {
      if (p == basp21::SessionPoint::BeforeQuit && r.end == End::CutBeforeQuit) server.CutSession();
    });
    ASSERT_EQ(one.saved.size(), 1u) << basp21::FailureText(one);
    EXPECT_EQ(testsupport::ReadFile(one.saved[0]), first);
    EXPECT_EQ(server.Remaining(), r.end == End::CutBeforeQuit ? 1 : 0);
    // The caller converts the mail and deletes its file.
    fs::remove(one.saved[0]);
    server.Deliver(second);  // id 1 again, unless the first mail is still there
    // One pass: calls of one object until one gives a text.
    Pass pass(server, options, folder.path());
    const size_t linesBefore = server.Received().size();
    Variant two = pass.RcvMail();
    ASSERT_TRUE(two.IsArray()) << two.ToText();
    ASSERT_EQ(two.AsArray().size(), 1u);
    EXPECT_EQ(testsupport::ReadFile(two.AsArray()[0].AsText()), second);
    EXPECT_EQ(server.Remaining(), 0);
    const std::vector<std::string> lines = server.Received();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(linesBefore), lines.end(),
                            [](const std::string& l) { return l.starts_with("RETR"); }),
              1);
    // Nothing more comes. The pass says that the first mail left the server
    // without being retrieved again, and says nothing else.
    Variant three = pass.RcvMail();
    ASSERT_TRUE(three.IsText());
    if (r.end == End::CutBeforeQuit) {
      EXPECT_EQ(
          three.AsText(),
          "前回の受信で保存済みのメール 1 通を、受信し直さずにサーバーから削除しました (ID: 1)");
    } else {
      EXPECT_EQ(three.AsText(), "新着メールはありません");
    }
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(folder.path()))
      if (e.path().filename() != basp21::kIdRecordName) files.push_back(e.path().filename());
    EXPECT_EQ(files.size(), 1u) << "the second mail, once";
  }
}

// A mail larger than the limit is not saved: one that LIST says is larger
// is not even retrieved, one that turns out larger than LIST said is not
// kept. It stays on the server, the mails around it come, and the pass
// says which one it is and what the limit is.
TEST(RcvMailSizes, AMailOverTheLimitStaysOnTheServerAndTheOthersCome) {
  testsupport::FakePop3Options options;
  options.address = "127.0.0.1";
  options.messages = 0;
  for (bool uidl : {true, false}) {
    SCOPED_TRACE(uidl ? "UIDL" : "no UIDL");
    options.uidl = uidl;
    testsupport::FakePop3 server(options);
    testsupport::TempDir folder("qp-size");
    const std::string before = Mail("before"), huge = Mail("huge", 400), after = Mail("after");
    server.Deliver(before);
    server.Deliver(huge, 5LL << 30);  // 5 GB, says LIST
    server.Deliver(after);
    // One pass, with the real limit. The second call finds the large mail
    // under another number, and the pass says it once.
    Pass pass(server, options, folder.path());
    Variant first = pass.RcvMail();
    ASSERT_TRUE(first.IsArray()) << first.ToText();
    std::vector<std::string> got;
    for (auto& p : first.AsArray()) got.push_back(testsupport::ReadFile(p.AsText()));
    EXPECT_EQ(got, (std::vector<std::string>{before, after}));
    Variant end = pass.RcvMail();
    ASSERT_TRUE(end.IsText());
    EXPECT_EQ(end.AsText(),
              std::string("大きさが上限の 100 MB を超えるため、メール 1 通を受信せず、サーバーに"
                          "残しました (") +
                  (uidl ? "ID: fake-2、" : "") + "5368709120 バイト)");
    EXPECT_EQ(server.Remaining(), 1);
    // The two others only: the large one was never retrieved.
    const std::vector<std::string> lines = server.Received();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("RETR"); }),
              2);
  }

  // LIST says less than RETR brings: the bytes past the limit are not kept,
  // and the mail stays. A mail of exactly the limit is saved.
  options.uidl = true;
  testsupport::FakePop3 liar(options);
  testsupport::TempDir liarFolder("qp-size");
  const std::string small = Mail("small"), big = Mail("big", 100), exact = Mail("exact", 10);
  liar.Deliver(small);
  liar.Deliver(big, 100);
  liar.Deliver(exact);
  basp21::ReceiveRequest request{liar.ServerText(), options.user, options.password,
                                 liarFolder.path()};
  request.maxMessageBytes = static_cast<long long>(exact.size());
  ASSERT_LT(exact.size(), big.size());
  basp21::ReceiveResult r = basp21::Receive(request);
  EXPECT_EQ(r.failure, basp21::ReceiveFailure::None) << basp21::FailureText(r);
  std::vector<std::string> saved;
  for (auto& p : r.saved) saved.push_back(testsupport::ReadFile(p));
  EXPECT_EQ(saved, (std::vector<std::string>{small, exact}));
  ASSERT_EQ(r.tooLarge.size(), 1u);
  EXPECT_EQ(r.tooLarge[0].number, 2);
  EXPECT_EQ(r.tooLarge[0].size, static_cast<long long>(big.size()));
  EXPECT_EQ(basp21::NoticeText(r),
            "大きさが上限の " + std::to_string(exact.size()) +
                " バイト を超えるため、メール 1 通を受信せず、サーバーに残しました (ID: fake-2、" +
                std::to_string(big.size()) + " バイト)");
  EXPECT_EQ(liar.Remaining(), 1);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(liarFolder.path()))
    if (e.path().filename() != basp21::kIdRecordName) ++files;
  EXPECT_EQ(files, 2u) << "no part of the large mail is left";
}

// The saved mails and the id record are this account's alone, under
// the usual umask too, and a record that an older version left readable
// to everyone is narrowed, whether the call rewrites it or only appends.
TEST(RcvMailFiles, TheMailsAndTheIdRecordAreForThisAccountAlone) {
  const mode_t umaskBefore = umask(022);
  const struct Row {
    const char* name;
    bool olderRecord;
    bool cut;
  } rows[] = {
      {"a new folder, the call ends with QUIT", false, false},
      {"a new folder, the call is cut before QUIT", false, true},
      {"an older record, the call ends with QUIT", true, false},
      {"an older record, the call is cut before QUIT", true, true},
  };
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::FakePop3Options options;
    options.address = "127.0.0.1";
    options.messages = 2;
    testsupport::FakePop3 server(options);
    testsupport::TempDir folder("qp-mode");
    const fs::path record = folder / basp21::kIdRecordName;
    if (r.olderRecord) {
      testsupport::WriteFile(record, "someone@192.0.2.9:110\tid-1\n");
      ASSERT_EQ(chmod(record.c_str(), 0644), 0);
    }
    basp21::ReceiveRequest request{server.ServerText(), options.user, options.password,
                                   folder.path()};
    basp21::ReceiveResult result = basp21::Receive(request, [&](basp21::SessionPoint p, int) {
      if (p == basp21::SessionPoint::BeforeQuit && r.cut) server.CutSession();
    });
    ASSERT_EQ(result.saved.size(), 2u) << basp21::FailureText(result);
    for (auto& p : result.saved) EXPECT_EQ(mode(p), 0600) << p;
    EXPECT_EQ(mode(record), 0600);
    if (r.olderRecord) {
      EXPECT_NE(testsupport::ReadFile(record).find("someone@192.0.2.9:110\tid-1\n"),
                std::string::npos)
          << "another account's line is kept";
    }
    if (r.cut) {  // the next call finishes the deletions and rewrites the record
      EXPECT_EQ(basp21::Receive(request).deletedUnread.size(), 2u);
      EXPECT_EQ(mode(record), 0600);
    }
  }
  umask(umaskBefore);
}

// The same against Dovecot on another machine without TLS, whatever
// logins it offers: it sees no login attempt, and keeps the mail.
TEST(RcvMailPlainText, DovecotOnAnotherMachineWithoutTlsGetsNoLogin) {
  const std::optional<std::string> remote = testsupport::NonLoopbackAddress();
  if (!remote) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
  for (const char* mechanisms : {"plain login", "plain login cram-md5"}) {
    SCOPED_TRACE(mechanisms);
    testsupport::DovecotOptions options;
    options.address = *remote;
    options.tls = false;
    options.mechanisms = mechanisms;
    Dovecot server(options);
    server.Deliver("Subject: x\r\n\r\nx\r\n");
    const size_t logStart = server.Log().size();
    testsupport::TempDir folder("qp-rcv");
    auto component = basp21::CreateComponent();
    Variant r = component->Call("RcvMail", {Variant(server.ServerText()), Variant(server.user()),
                                            Variant(server.password()), Variant("SAVEALLD"),
                                            Variant(folder.path().string())});
    ASSERT_TRUE(r.IsText());
    EXPECT_NE(r.AsText().find("暗号化 (STLS) に対応していない"), std::string::npos) << r.AsText();
    EXPECT_EQ(server.MessageCount(), 1u);
    const std::string log = server.WaitForLog(logStart, "Disconnected");
    EXPECT_NE(log.find("no auth attempts"), std::string::npos) << log;
    EXPECT_EQ(log.find("Login:"), std::string::npos) << log;
  }
}

}  // namespace
