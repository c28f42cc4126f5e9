/*
 * Runs notice::SendDue against a real SMTP server on this machine and checks what arrives. A test
 * writes replies beside a small diary in a temporary prefix, starts a Recorder, points the
 * settings at it and calls Send with a time of its own choosing; then it compares the stored
 * mails, the Outcome and the captured stderr. The calls within a test build on one another, so
 * their order and times matter: a sent notice starts the interval, a failed one leaves its replies
 * waiting. The last test needs no server and reads the settings from the hive.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comments/rules.h"
#include "comments/writer.h"
#include "diary_files.h"
#include "hive/hive.h"
#include "notice/notice.h"
#include "settings/store.h"
#include "testsupport/net.h"
#include "testsupport/prefix.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notice::Outcome;
using notice::Step;
using Kind = notice::Outcome::Kind;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string DecodeBase64(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      continue;
    v = (v << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// One mail as the server kept it.
struct Mail {
  // from and to are those of the SMTP envelope, read from the recorder's meta file; the From and
  // To headers are in the map and could differ.
  std::string raw, from, to;
  bool tls = false;
  std::map<std::string, std::string> headers;  // unfolded
  std::string subject, body;                   // decoded

  // The result is a set, so neither the order of the replies nor a name listed twice shows in a
  // comparison.
  std::set<std::string> Names() const {  // the "reader-N" names listed
    std::set<std::string> names;
    std::regex name("名前: (reader-[0-9]+)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name);
         it != std::sregex_iterator(); ++it)
      names.insert((*it)[1]);
    return names;
  }
};

Mail ParseMail(std::string raw, const std::string& meta) {
  Mail m;
  m.raw = raw;
  std::smatch g;
  if (std::regex_search(meta, g, std::regex("from (.*)\n"))) m.from = g[1];
  if (std::regex_search(meta, g, std::regex("to (.*)\n"))) m.to = g[1];
  m.tls = meta.find("tls 1") != std::string::npos;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  // A fold is a line break with a blank or tab after it. It is undone before the split into lines,
  // or the rest of a folded header would be taken for a line of its own. Of a header that comes
  // twice, the last value stays.
  std::string unfolded = std::regex_replace(head, std::regex("\r\n[ \t]"), " ");
  std::istringstream lines(unfolded);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(": ");
    if (colon != std::string::npos) m.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  std::string s = m.headers["Subject"];
  // A long subject may be split into several encoded words. Each is decoded by itself, since its
  // padding ends with it, and the blanks between them fall away.
  std::regex word("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), word); it != std::sregex_iterator(); ++it)
    m.subject += DecodeBase64((*it)[1]);
  // Skips the four bytes of CR LF CR LF. The line breaks within the base64 text need no care, as
  // DecodeBase64 passes over them.
  m.body = DecodeBase64(raw.substr(end + 4));
  return m;
}

// aiosmtpd on this machine, with a certificate for its address that
// CURL_CA_BUNDLE names while it lives.
class Recorder {
 public:
  // mode: starttls, tls, plain, refuse (see smtp_recorder.py)
  Recorder(std::string address, std::string mode, int port = 0)
      : address_(std::move(address)), port_(port ? port : testsupport::FreePort(address_)) {
    fs::create_directories(dir_ / "mail");
    // The client connects by address, so the certificate carries the address as an IP entry and
    // not only as the common name.
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=" +
        address_ + " -addext subjectAltName=IP:" + address_ + ",DNS:localhost -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    ca_ = std::make_unique<testsupport::ScopedEnv>("CURL_CA_BUNDLE", (dir_ / "cert.pem").string());
    Start(mode);
  }
  ~Recorder() { Stop(); }

  void Start(const std::string& mode) {
    // A server still running holds the port, so it goes first; on the first call there is none and
    // Stop returns at once. Port and mail folder stay the same, which lets a test change the mode
    // without touching settings_.server.
    Stop();
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_), mail = (dir_ / "mail").string(),
                  cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      // Debian's own Python, which has the package's aiosmtpd.
      execl("/usr/bin/python3", "python3", QP_SMTP_RECORDER, address_.c_str(), port.c_str(),
            mail.c_str(), mode.c_str(), cert.c_str(), key.c_str(), nullptr);
      // Reached only if execl failed. _exit and not exit, because the child is a copy of the test
      // process and must not run its exit handlers or flush its buffers.
      _exit(127);
    }
    // Waits up to 300 times 50 ms, 15 seconds, for the port to answer. waitpid with WNOHANG gives
    // 0 while the child runs, so a server that dies early ends the wait at once.
    for (int i = 0; i < 300 && !testsupport::Accepts(address_, port_); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("the SMTP server died");
      std::this_thread::sleep_for(50ms);
    }
    if (!testsupport::Accepts(address_, port_)) throw std::runtime_error("no SMTP server");
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the process to end, not just for the signal to go out: only then is the port given
    // up for the next Start, and no zombie stays behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string server() const { return address_ + ":" + std::to_string(port_); }
  int port() const { return port_; }

  // Reads the folder anew at each call. The numbers start at 1 and must have no gap, since the
  // first missing .eml ends the list; index 0 is 1.eml.
  std::vector<Mail> Mails() const {
    std::vector<Mail> mails;
    for (int n = 1; fs::exists(dir_ / "mail" / (std::to_string(n) + ".eml")); ++n)
      mails.push_back(ParseMail(ReadFile(dir_ / "mail" / (std::to_string(n) + ".eml")),
                                ReadFile(dir_ / "mail" / (std::to_string(n) + ".meta"))));
    return mails;
  }

 private:
  testsupport::TempDir dir_{"qp-smtp"};
  // Must stand before port_: members are set up in the order of declaration, and port_ asks
  // FreePort with address_, the parameter having been moved away by then.
  std::string address_;
  int port_;
  // -1 means that no server runs. Stop relies on it before the first Start and when it is called
  // twice.
  pid_t pid_ = -1;
  std::unique_ptr<testsupport::ScopedEnv> ca_;
};

// 21:34:56 on 2 April 2026 in Japan. SendDue is handed its time, so hours can pass in a test
// without waiting.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1775133296));

class NoticeTest : public ::testing::Test {
 protected:
  // Fills in all that a notice needs except the server, which a test sets once its Recorder has a
  // port; with an empty server the notice is off.
  NoticeTest() {
    diarytest::WriteDiary(
        prefix_ / "diary.xml",
        {diarytest::Entry("春の庭", "2026/04/02 12:00:00", "20260402.1@example.jp"),
         diarytest::Entry("夏の海", "2026/07/15 09:30:00", "20260715.2@example.jp")});
    settings_.address = "writer@example.jp";
    settings_.interval = "30";
    settings_.commentFile = (prefix_ / "comments.xml").string();
    settings_.diaryFile = (prefix_ / "diary.xml").string();
    settings_.headerPrefix = "M_";
    settings_.webUrl = "https://diary.example.jp/index.cgi";
    settings_.title = "庭の日記";
  }

  // reader-<n> replies to the entry, with a text of `textChars` or so.
  void Post(const std::string& mailId, size_t textChars = 20) {
    comments::NewReply r;
    r.reply.mailId = mailId;
    // A second apart, from 2026-04-02T21:34:56+09:00 on.
    r.reply.time = comments::JapanTime(1775133296 + posted_);
    // The time above still uses the old count, the name and text the new one: the first reply is
    // reader-1 at 1775133296, the second reader-2 at 1775133297. Moving the increment would shift
    // the times that the tests expect.
    r.reply.name = "reader-" + std::to_string(++posted_);
    r.reply.text = "一行目 " + std::to_string(posted_) + "\n" + std::string(textChars, 'x');
    comments::AppendReply(settings_.commentFile, r, 1775133296);
  }

  Outcome Send(std::chrono::system_clock::time_point now, const notice::StepHook& hook = {}) {
    // stderr_ is replaced at each call, so it shows what the latest SendDue wrote and nothing from
    // earlier ones.
    testing::internal::CaptureStderr();
    Outcome o = notice::SendDue(settings_, now, hook);
    stderr_ = testing::internal::GetCapturedStderr();
    return o;
  }

  testsupport::TempPrefix prefix_;
  notice::NoticeSettings settings_;
  // Not reset within a test, so the names stay unique over its rounds even when the comment file
  // is begun anew.
  int posted_ = 0;
  std::string stderr_;
};

TEST_F(NoticeTest, OneNoticeListsEveryReplyWithItsEntryAndLink) {
  Recorder smtp("127.0.0.1", "starttls");
  settings_.server = smtp.server();
  Post("20260402.1@example.jp");
  Post("20260715.2@example.jp");
  Post("20260402.1@example.jp");
  Post("19990101.9@example.jp");  // an entry the diary does not hold
  Outcome o = Send(kStart);
  ASSERT_EQ(o.kind, Kind::kSent) << o.line;
  EXPECT_EQ(o.first, 1u);
  EXPECT_EQ(o.last, 4u);
  EXPECT_EQ(stderr_, "Quillpost3: " + o.line + "\n");
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const Mail& m = mails[0];
  EXPECT_TRUE(m.tls) << "STARTTLS is taken where the server offers it";
  EXPECT_EQ(m.from, "writer@example.jp");
  EXPECT_EQ(m.to, "writer@example.jp");
  EXPECT_EQ(m.headers.at("From"), "<writer@example.jp>");
  EXPECT_EQ(m.headers.at("To"), "<writer@example.jp>");
  EXPECT_EQ(m.headers.at("Date"), "Thu, 2 Apr 2026 21:34:56 +0900");
  EXPECT_EQ(m.headers.at("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(m.headers.at("Content-Transfer-Encoding"), "base64");
  EXPECT_TRUE(std::regex_match(m.headers.at("Message-ID"),
                               std::regex("<notice\\.1-4\\.[0-9a-f]+@example\\.jp>")))
      << m.headers.at("Message-ID");
  EXPECT_EQ(m.subject, "庭の日記: 新しいレス 4 件");
  EXPECT_EQ(std::regex_replace(m.raw, std::regex("\r\n"), "").find('\n'), std::string::npos)
      << "every line ends in CRLF";
  // The title and the word for replies are Japanese, so this holds only if Subject goes out as
  // encoded words.
  for (const auto& [name, value] : m.headers)
    EXPECT_EQ(value.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"),
              std::string::npos)
        << name << " is not plain ASCII";
  EXPECT_EQ(m.Names(), (std::set<std::string>{"reader-1", "reader-2", "reader-3", "reader-4"}));
  // The link comes from the entry's date and mail id: 2026/04/02 gives Year=2026 and Month=4,
  // without a leading zero, and "#m" goes before the id. The lines of the reply's text are
  // indented by two blanks.
  const std::string spring =
      "■ 春の庭\r\nhttps://diary.example.jp/index.cgi?Year=2026&Month=4"
      "#m20260402.1@example.jp\r\n名前: reader-1\r\n日時: "
      "2026-04-02T21:34:56+09:00\r\n  一行目 1\r\n  xxxx";
  EXPECT_NE(m.body.find(spring), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("■ 夏の海\r\nhttps://diary.example.jp/index.cgi?Year=2026&Month=7"
                        "#m20260715.2@example.jp\r\n名前: reader-2"),
            std::string::npos);
  // Without the entry there is no date to link to, so the link is the bare page with the mail id.
  // The reply is told all the same.
  EXPECT_NE(
      m.body.find("https://diary.example.jp/index.cgi#m19990101.9@example.jp\r\n名前: reader-4"),
      std::string::npos);
}

// The interval counts from the last notice sent, not from the last call: the first call at 30
// minutes finds nothing new, and the later one at 30 minutes still sends. The interval is also
// looked at before the replies, since at 1 minute there is nothing new either and the answer is
// kNotDue.
TEST_F(NoticeTest, AtMostOneNoticePerIntervalAndOnlyNewReplies) {
  Recorder smtp("127.0.0.1", "starttls");
  settings_.server = smtp.server();
  EXPECT_EQ(Send(kStart).kind, Kind::kNothingNew) << "no comment file yet";
  Post("20260402.1@example.jp");
  ASSERT_EQ(Send(kStart).kind, Kind::kSent);
  EXPECT_EQ(Send(kStart + 1min).kind, Kind::kNotDue);
  EXPECT_EQ(Send(kStart + 30min).kind, Kind::kNothingNew);
  Post("20260402.1@example.jp");
  Post("20260715.2@example.jp");
  EXPECT_EQ(Send(kStart + 29min).kind, Kind::kNotDue);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(smtp.Mails().size(), 1u);
  Outcome o = Send(kStart + 30min);
  ASSERT_EQ(o.kind, Kind::kSent) << o.line;
  EXPECT_EQ(o.first, 2u);
  EXPECT_EQ(o.last, 3u);
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].Names(), (std::set<std::string>{"reader-1"}));
  EXPECT_EQ(mails[1].Names(), (std::set<std::string>{"reader-2", "reader-3"}));
  EXPECT_NE(mails[0].headers["Message-ID"], mails[1].headers["Message-ID"]);
  // A shorter interval counts from the same last notice.
  Post("20260402.1@example.jp");
  // The last notice went at 30 minutes, so with 5 the next is due at 35, and 34 is still too
  // early.
  settings_.interval = "5";
  EXPECT_EQ(Send(kStart + 34min).kind, Kind::kNotDue);
  EXPECT_EQ(Send(kStart + 35min).kind, Kind::kSent);
}

// AlertMailInterval as the window may hold it: "0" waits for nothing;
// empty or no number is the default of 30 minutes; a
// fraction counts.
TEST_F(NoticeTest, TheIntervalAsTheWindowHoldsIt) {
  Recorder smtp("127.0.0.1", "starttls");
  settings_.server = smtp.server();
  struct Case {
    std::string interval;
    std::chrono::seconds notYet, due;
  };
  int round = 0;
  // notYet and due lie one second apart around the limit: 1.5 minutes are 90 seconds, so 89 is too
  // early and 90 is due. With "0" no time is too early, and that check is left out.
  for (const Case& c : std::vector<Case>{{"0", 0s, 0s},
                                         {"", 29min + 59s, 30min},
                                         {"soon", 29min + 59s, 30min},
                                         {"1.5", 89s, 90s}}) {
    SCOPED_TRACE("\"" + c.interval + "\"");
    settings_.interval = c.interval;
    // Rounds start 10 hours apart, so the interval begun by the last notice of one round is long
    // over when the next begins.
    const auto first = kStart + std::chrono::hours(10 * ++round);
    Post("20260402.1@example.jp");
    ASSERT_EQ(Send(first).kind, Kind::kSent) << stderr_;
    Post("20260402.1@example.jp");
    if (c.notYet > 0s) {
      EXPECT_EQ(Send(first + c.notYet).kind, Kind::kNotDue);
    }
    EXPECT_EQ(Send(first + c.due).kind, Kind::kSent) << stderr_;
  }
  EXPECT_EQ(smtp.Mails().size(), 8u);
}

// The first try fixes the notice: the mail for Seq 1-2 is kept as it was made, date included, and
// tried again a minute later without waiting for the interval. Reply 3 is posted between the tries
// and must not slip into it; it gets a notice of its own once the interval has passed.
TEST_F(NoticeTest, AServerThatIsDownOrRefusesKeepsTheRepliesForTheNextTry) {
  Recorder smtp("127.0.0.1", "refuse");
  settings_.server = smtp.server();
  Post("20260402.1@example.jp");
  Post("20260715.2@example.jp");
  Outcome o = Send(kStart);
  EXPECT_EQ(o.kind, Kind::kFailed);
  EXPECT_EQ(stderr_, "Quillpost3: " + o.line + "\n");
  EXPECT_NE(o.line.find("554"), std::string::npos) << o.line;
  EXPECT_NE(o.line.find("2 replies (Seq 1-2) wait for the next try"), std::string::npos) << o.line;
  smtp.Stop();
  o = Send(kStart + 1min);
  EXPECT_EQ(o.kind, Kind::kFailed);
  EXPECT_NE(o.line.find(smtp.server()), std::string::npos) << o.line;
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
  Post("20260402.1@example.jp");  // after the first try: in the next notice
  smtp.Start("starttls");
  o = Send(kStart + 2min);
  ASSERT_EQ(o.kind, Kind::kSent) << o.line;
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Names(), (std::set<std::string>{"reader-1", "reader-2"}));
  EXPECT_EQ(mails[0].headers["Date"], "Thu, 2 Apr 2026 21:34:56 +0900")
      << "the notice goes as it was first made";
  o = Send(kStart + 40min);
  ASSERT_EQ(o.kind, Kind::kSent) << o.line;
  EXPECT_EQ(smtp.Mails().at(1).Names(), (std::set<std::string>{"reader-3"}));
}

// A server that answers the end of the mail with a fault of the moment, or
// goes away in the middle of the mail: nothing is taken as sent, one line
// says so, and the next try sends each reply once.
TEST_F(NoticeTest, AServerThatDefersOrCutsTheMailKeepsTheRepliesForTheNextTry) {
  struct Case {
    const char* mode;
    const char* said;  // in the line
  };
  int round = 0;
  for (const Case& c : std::vector<Case>{{"defer", "451"}, {"cut", "wait for the next try"}}) {
    SCOPED_TRACE(c.mode);
    // A new recorder each round has an empty mail folder, so exactly one mail must be there when
    // the round ends.
    Recorder smtp("127.0.0.1", c.mode);
    settings_.server = smtp.server();
    std::set<std::string> posted;
    // Large enough that the server goes away before the mail is all there.
    for (int i = 0; i < 2; ++i) {
      Post("20260402.1@example.jp", 40000);
      posted.insert("reader-" + std::to_string(posted_));
    }
    const auto now = kStart + std::chrono::hours(++round);
    const auto started = std::chrono::steady_clock::now();
    Outcome o = Send(now);
    // Catches a sender that sits out a timeout after the connection is gone. This needs the real
    // clock, as the time given to Send is made up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for a timeout";
    EXPECT_EQ(o.kind, Kind::kFailed) << o.line;
    EXPECT_NE(o.line.find(c.said), std::string::npos) << o.line;
    EXPECT_NE(o.line.find("2 replies"), std::string::npos) << o.line;
    EXPECT_EQ(stderr_, "Quillpost3: " + o.line + "\n");
    smtp.Start("starttls");
    o = Send(now + 1min);
    ASSERT_EQ(o.kind, Kind::kSent) << o.line;
    EXPECT_EQ(Send(now + 2min).kind, Kind::kNotDue);
    const auto mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Names(), posted);
  }
}

// A comment file a person replaced while mending it (removed and begun
// anew, put back from an older copy, or its last reply taken out) numbers
// its replies again from where it stands: the replies it gets after that are new all the same,
// and each is told once; the ones the copy holds were told before.
TEST_F(NoticeTest, RepliesAfterTheCommentFileWasReplacedAreToldOnce) {
  Recorder smtp("127.0.0.1", "starttls");
  settings_.server = smtp.server();
  const fs::path copy = prefix_ / "comments.copy";
  struct Case {
    const char* what;
    std::function<void()> replace;
  };
  int round = 0;
  // Each way lets numbers already told be given again. When the notice goes the file holds four
  // replies; a removed file starts over at 1, the older copy goes on after its one reply, and the
  // cut one gives the fourth number a second time. Comparing with the highest number told would
  // therefore miss replies.
  for (const Case& c : std::vector<Case>{
           {"removed", [&] { fs::remove(settings_.commentFile); }},
           {"an older copy put back",
            [&] {
              fs::copy_file(copy, settings_.commentFile, fs::copy_options::overwrite_existing);
            }},
           // The writer takes out the reply the notice told of.
           {"the last reply taken out by hand",
            [&] {
              std::string text = ReadFile(settings_.commentFile);
              // With its blank, "<Reply " cannot match the <Replies tag. The 9 is the length of
              // "</Reply>" and its line feed, so the element goes together with its line end.
              const size_t from = text.rfind("<Reply ");
              const size_t to = text.find("</Reply>\n", from) + 9;
              text.erase(from, to - from);
              std::ofstream(settings_.commentFile, std::ios::binary) << text;
            }},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove(settings_.commentFile);
    Post("20260402.1@example.jp");
    fs::copy_file(settings_.commentFile, copy, fs::copy_options::overwrite_existing);
    for (int i = 0; i < 3; ++i) Post("20260715.2@example.jp");
    const auto now = kStart + std::chrono::hours(10 * ++round);
    ASSERT_EQ(Send(now).kind, Kind::kSent) << stderr_;
    c.replace();
    std::set<std::string> fresh;
    for (int i = 0; i < 2; ++i) {
      Post("20260402.1@example.jp");
      fresh.insert("reader-" + std::to_string(posted_));
    }
    const size_t before = smtp.Mails().size();
    const Outcome o = Send(now + 1h);
    ASSERT_EQ(o.kind, Kind::kSent) << o.line;
    const auto mails = smtp.Mails();
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().Names(), fresh);
    EXPECT_EQ(Send(now + 2h).kind, Kind::kNothingNew);
  }
}

// A sender killed at each step, then the next timer calls: every reply is in
// one notice (one Message-ID). A kill after the server's acceptance and
// before the record sends that same mail again.
TEST_F(NoticeTest, AKillAtAnyStepLeavesEachReplyInOneNotice) {
  Recorder smtp("127.0.0.1", "starttls");
  settings_.server = smtp.server();
  size_t mailsBefore = 0;
  int round = 0;
  // The step decides how many mails arrive. Killed before the server has accepted, the child
  // leaves no mail and a later call sends it, so there is one. Killed after kAccepted, no record
  // says that it went, so it goes again and there are two. Killed after kSentSaved, the record is
  // there and the one mail is the child's.
  for (Step kill : {Step::kRangeChosen, Step::kSendingSaved, Step::kDataHalfSent, Step::kAccepted,
                    Step::kSentSaved}) {
    SCOPED_TRACE("killed at step " + std::to_string(static_cast<int>(kill)));
    // Large enough that the mail is handed over in several pieces.
    for (int i = 0; i < 3; ++i) Post("20260402.1@example.jp", 40000);
    std::set<std::string> posted;
    for (int n = posted_ - 2; n <= posted_; ++n) posted.insert("reader-" + std::to_string(n));
    auto now = kStart + std::chrono::hours(++round);
    // A separate process, so the kill takes its memory with it and the next Send has only the
    // files to go by.
    pid_t child = fork();
    if (child == 0) {
      notice::SendDue(settings_, now, [kill](Step s) {
        if (s == kill) raise(SIGKILL);
      });
      // Reached if the step was never called. The child then ends normally, and the WIFSIGNALED
      // check below fails the test.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the step was reached";
    // The first call may finish what the child left; the other two must add nothing, which the
    // count of mails below would show.
    for (int i = 1; i <= 3; ++i) Send(now + std::chrono::minutes(i));
    auto mails = smtp.Mails();
    std::vector<Mail> fresh(mails.begin() + mailsBefore, mails.end());
    mailsBefore = mails.size();
    ASSERT_FALSE(fresh.empty());
    std::set<std::string> ids;
    for (const Mail& m : fresh) {
      ids.insert(m.headers.at("Message-ID"));
      EXPECT_EQ(m.Names(), posted);
      EXPECT_EQ(m.raw, fresh[0].raw) << "a mail sent again is the same mail";
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(fresh.size(), kill == Step::kAccepted ? 2u : 1u);
  }
}

TEST_F(NoticeTest, OffTheMachineNothingGoesWithoutStarttls) {
  auto outside = testsupport::NonLoopbackAddress();
  if (!outside) GTEST_SKIP() << "this machine has loopback only";
  Recorder smtp(*outside, "plain");
  settings_.server = smtp.server();
  Post("20260402.1@example.jp");
  Outcome o = Send(kStart);
  EXPECT_EQ(o.kind, Kind::kFailed);
  EXPECT_EQ(o.line, "notice mail not sent: " + smtp.server() +
                        " offers no STARTTLS; the mail is not sent in clear; 1 replies (Seq 1) "
                        "wait for the next try");
  EXPECT_TRUE(smtp.Mails().empty());
  // With STARTTLS it goes, encrypted.
  smtp.Start("starttls");
  ASSERT_EQ(Send(kStart + 1min).kind, Kind::kSent) << stderr_;
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_TRUE(smtp.Mails()[0].tls);
}

TEST_F(NoticeTest, ToTheMachineItselfAServerWithoutStarttlsGetsTheMail) {
  Recorder smtp("127.0.0.1", "plain");
  settings_.server = smtp.server();
  Post("20260402.1@example.jp");
  ASSERT_EQ(Send(kStart).kind, Kind::kSent) << stderr_;
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_FALSE(smtp.Mails()[0].tls);
}

TEST_F(NoticeTest, ACertificateNotTrustedSendsNothing) {
  Recorder smtp("127.0.0.1", "starttls");
  settings_.server = smtp.server();
  Post("20260402.1@example.jp");
  // Takes the place of the value the recorder set, which named its certificate. Declared after
  // smtp, it is undone first, so the two give the variable back in reverse order.
  testsupport::ScopedEnv systemStore("CURL_CA_BUNDLE", "");
  Outcome o = Send(kStart);
  EXPECT_EQ(o.kind, Kind::kFailed) << o.line;
  EXPECT_TRUE(smtp.Mails().empty());
}

TEST_F(NoticeTest, Port465IsTlsFromTheFirstByte) {
  if (geteuid() != 0) GTEST_SKIP() << "port 465 needs root";
  // An address of 127/8 where 465 is free: tests may run side by side.
  std::unique_ptr<Recorder> smtp;
  for (int last = 46; last < 90 && !smtp; ++last) {
    std::string address = "127.0.4." + std::to_string(last);
    if (testsupport::Accepts(address, 465)) continue;
    try {
      smtp = std::make_unique<Recorder>(address, "tls", 465);
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(smtp) << "no address with port 465 free";
  settings_.server = smtp->server();
  Post("20260402.1@example.jp");
  Outcome o = Send(kStart);
  ASSERT_EQ(o.kind, Kind::kSent) << o.line;
  ASSERT_EQ(smtp->Mails().size(), 1u);
  EXPECT_TRUE(smtp->Mails()[0].tls);
}

TEST_F(NoticeTest, SettingsAndFilesThatCannotServeSendNothingWithALine) {
  Recorder smtp("127.0.0.1", "starttls");
  // With a reply waiting, a case that sends nothing does so because of its settings and not for
  // lack of news.
  Post("20260402.1@example.jp");
  struct Case {
    std::string server, address;
    std::string said;  // in the line; empty: the notice is simply off
  };
  for (const Case& c : std::vector<Case>{
           {"", "writer@example.jp", ""},
           {smtp.server(), "", ""},
           {"127.0.0.1:99999", "writer@example.jp", "is not \"host\" or \"host:port\""},
           {"user@127.0.0.1", "writer@example.jp", "is not \"host\" or \"host:port\""},
           {"127.0.0.1/x", "writer@example.jp", "is not \"host\" or \"host:port\""},
           {smtp.server(), "writer@example.jp\r\nBcc: x@example.jp", "is not a plain address"},
           {smtp.server(), "Writer <writer@example.jp>", "is not a plain address"},
       }) {
    SCOPED_TRACE(c.server + " / " + c.address);
    settings_.server = c.server;
    settings_.address = c.address;
    Outcome o = Send(kStart);
    // A missing server or address is no failure, only a notice switched off. For these rows the
    // search below finds the empty text in whatever the line holds.
    EXPECT_EQ(o.kind, c.said.empty() ? Kind::kOff : Kind::kFailed);
    EXPECT_NE(o.line.find(c.said), std::string::npos) << o.line;
    // One of the addresses has a line break in it, which must not split the outcome's line.
    EXPECT_EQ(o.line.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(smtp.Mails().empty());

  // A broken comment file, then a broken record: each is told and left as
  // it is, and the replies go once it is mended.
  settings_.server = smtp.server();
  settings_.address = "writer@example.jp";
  const std::string good = ReadFile(settings_.commentFile);
  std::ofstream(settings_.commentFile) << "<Replies><Reply";
  Outcome o = Send(kStart);
  EXPECT_EQ(o.kind, Kind::kFailed);
  EXPECT_NE(o.line.find("cannot be read"), std::string::npos) << o.line;
  std::ofstream(settings_.commentFile, std::ios::binary) << good;
  std::ofstream(prefix_ / "Quillpost3.notice") << "notified 7\n";
  o = Send(kStart);
  EXPECT_EQ(o.kind, Kind::kFailed);
  EXPECT_NE(o.line.find("is not a notice record"), std::string::npos) << o.line;
  EXPECT_EQ(ReadFile(prefix_ / "Quillpost3.notice"), "notified 7\n");
  fs::remove(prefix_ / "Quillpost3.notice");
  // With the record gone, the reply counts as new and goes at once. The failed calls before it,
  // all at the same time, started no interval.
  EXPECT_EQ(Send(kStart).kind, Kind::kSent) << stderr_;
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST(NoticeSettingsTest, ReadByTheTablesRulesFromTheSettingsKey) {
  testsupport::TempPrefix prefix;
  const std::string key = "HKLM\\Software\\Quillpost3\\";
  auto set = [&](const char* name, const std::string& text) {
    hive::Hive::Default().SetValue(key, name, hive::Value{hive::ValueType::String, text});
  };
  set("AlertMailAddress", "writer@example.jp");
  set("AlertMailAddressSMTPServer", "mail.example.jp:587");
  set("SaveCommnetXMLFile", "/srv/diary/comments.xml");
  set("SaveXMLFile", "/srv/diary/diary.xml");
  set("WebURL", "https://diary.example.jp/");
  set("thisisTitle", "庭の日記");
  set("AlertMailInterval", "１５");  // full-width digits load narrowed
  // Opened once and read twice. The value set after the first Read goes in through
  // Hive::Default(), and the second Read must see it through this same hive.
  hive::Hive readOnly(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
  auto s = notice::NoticeSettings::Read(settings::Store(readOnly));
  EXPECT_EQ(s.address, "writer@example.jp");
  EXPECT_EQ(s.server, "mail.example.jp:587");
  EXPECT_EQ(s.commentFile, "/srv/diary/comments.xml");
  EXPECT_EQ(s.diaryFile, "/srv/diary/diary.xml");
  EXPECT_EQ(s.webUrl, "https://diary.example.jp/");
  EXPECT_EQ(s.title, "庭の日記");
  EXPECT_EQ(s.interval, "15");
  EXPECT_EQ(s.headerPrefix, "M_") << "an empty prefix reads as the default";
  set("AlertMailInterval", "soon");
  // A word is already replaced by the default when the settings are read. The interval test above
  // sets "soon" directly, past this step, and SendDue has to cope with it there.
  EXPECT_EQ(notice::NoticeSettings::Read(settings::Store(readOnly)).interval, "30");
}

}  // namespace
