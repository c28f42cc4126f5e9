// The display program as a FastCGI responder: one warm process answers
// request after request as fresh CGI runs would, sees a changed hive or
// diary on the next request, ends on SIGTERM only after the request in
// hand, and refuses to take over what is not its socket. And the kept
// reads it rests on, in process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fastcgi_client.h"
#include "kept_read.h"
#include "photos.h"
#include "pictures/pictures.h"
#include "testsupport/prefix.h"
#include "web_site.h"

namespace webtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgent = "Mozilla/5.0 Test";

// The parameters lighttpd and Apache send for every request, with the
// request's own.
Params With(Params own) {
  Params p = {{"GATEWAY_INTERFACE", "CGI/1.1"},
              {"SERVER_PROTOCOL", "HTTP/1.1"},
              {"SCRIPT_NAME", "/Quillpost3/display.asp"},
              {"REMOTE_ADDR", "192.0.2.7"},
              {"HTTP_USER_AGENT", kAgent}};
  p.insert(p.end(), own.begin(), own.end());
  return p;
}

// The parts of an answer that are new on every run by design: a new
// reader's session and the form's token.
std::string Masked(const std::string& answer) {
  std::string s = std::regex_replace(answer, std::regex("qp_session=[^;\\s\"]+"), "qp_session=*");
  return std::regex_replace(s, std::regex("name=\"token\" value=\"[^\"]*\""),
                            "name=\"token\" value=\"*\"");
}

std::string Token(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("name=\"token\" value=\"([^\"]+)\""))) return {};
  return m[1];
}

std::string Session(const std::string& answer) {
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("qp_session=([^;\\s\"]+)"))) return {};
  return "qp_session=" + std::string(m[1]);
}

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class FastCgiTest : public ::testing::Test {
 protected:
  FastCgiTest() {
    fs::create_directories(commentDir());
    site_.WriteDiary({
        {.subject = "春", .date = "2026/04/05 12:00:00", .mailId = "m-1@x", .body = "本文"},
        {.subject = "三月", .date = "2026/03/01 08:00:00", .mailId = "m-2@x"},
    });
  }
  fs::path commentDir() const { return site_.root() / "site" / "comments"; }
  fs::path socket() const { return site_.root() / "display.sock"; }

  WebSite site_;
};

// One responder answers a series whose requests could leave something
// behind for the next (a body, a cookie, a method, a reply stored); each
// answer is the one a fresh CGI run gives for the same request on the same
// files, byte for byte but for a new session's id and a new token.
TEST_F(FastCgiTest, EachAnswerEqualsAFreshCgiRunsWhateverCameBefore) {
  site_.Setting("SaveCommnetXMLFile", (commentDir() / "comments.xml").string());
  site_.Setting("SpamChkUseSession", "1");
  Responder responder(socket());
  // A reader's session, as the first page gives it.
  const std::string cookie =
      Session(FastCgiCall(socket(),
                          With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}}))
                  .out);
  ASSERT_FALSE(cookie.empty());
  const std::string page = site_.PageUrl("Year=2026&Month=4");
  struct Step {
    const char* what;
    Params params;
    std::string body;
    const char* status;  // the status line both give
  };
  const std::string tooLarge(70000, 'a');
  const std::string unsigned_ = "MailID=m-1%40x&text=%E3%81%AF%E3%81%84";
  const std::vector<Step> before = {
      {"an overlarge POST",
       With({{"REQUEST_METHOD", "POST"},
             {"CONTENT_LENGTH", "70000"},
             {"CONTENT_TYPE", "application/x-www-form-urlencoded"}}),
       tooLarge, "Status: 413 Content Too Large"},
      {"a POST without a token",
       With({{"REQUEST_METHOD", "POST"},
             {"CONTENT_LENGTH", std::to_string(unsigned_.size())},
             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
             {"HTTP_COOKIE", cookie},
             {"HTTP_REFERER", page}}),
       unsigned_, "Status: 403 Forbidden"},
      {"a POST that announces more than it sends",
       With({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5000"}}), "MailID=m-1%40x",
       "Status: 403 Forbidden"},
      {"a GET with a cookie",
       With({{"REQUEST_METHOD", "GET"},
             {"QUERY_STRING", "Year=2026&Month=4"},
             {"HTTP_COOKIE", cookie}}),
       "", "Status: 200 OK"},
      {"a GET without one",
       With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=3"}}), "",
       "Status: 200 OK"},
      {"a HEAD", With({{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "Year=2026&Month=4"}}), "",
       "Status: 200 OK"},
      {"a GET without a query", With({{"REQUEST_METHOD", "GET"}}), "", "Status: 200 OK"},
      {"a PUT", With({{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "3"}}), "abc",
       "Status: 405 Method Not Allowed"},
  };
  std::map<std::string, std::string> answers;
  for (const Step& step : before) {
    const FastCgiAnswer warm = FastCgiCall(socket(), step.params, step.body);
    ASSERT_TRUE(warm.ended) << step.what;
    EXPECT_EQ(warm.appStatus, 0u) << step.what;
    EXPECT_EQ(Status(warm.out), step.status) << step.what;
    EXPECT_EQ(Masked(warm.out), Masked(CgiCall(step.params, step.body))) << step.what;
    answers[step.what] = warm.out;
  }
  // What the steps show: a cookie stays with its request (the next reader
  // is given a session of its own), and HEAD leaves the next body whole.
  EXPECT_EQ(answers["a GET with a cookie"].find("Set-Cookie"), std::string::npos);
  EXPECT_NE(answers["a GET without one"].find("Set-Cookie: qp_session="), std::string::npos);
  EXPECT_TRUE(answers["a HEAD"].ends_with("\r\n\r\n"));
  EXPECT_NE(answers["a GET without a query"].find("<h2>2026年4月</h2>"), std::string::npos);

  // A reply taken by the responder shows on the next page of both.
  const FastCgiAnswer form = FastCgiCall(socket(), With({{"REQUEST_METHOD", "GET"},
                                                         {"QUERY_STRING", "Year=2026&Month=4"},
                                                         {"HTTP_COOKIE", cookie}}));
  const std::string reply =
      "MailID=m-1%40x&token=" + Token(form.out) + "&name=%E8%8A%B1&text=%E3%81%93%E3%82%93";
  const FastCgiAnswer posted =
      FastCgiCall(socket(),
                  With({{"REQUEST_METHOD", "POST"},
                        {"CONTENT_LENGTH", std::to_string(reply.size())},
                        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                        {"HTTP_COOKIE", cookie},
                        {"HTTP_REFERER", page}}),
                  reply);
  ASSERT_EQ(Status(posted.out), "Status: 303 See Other") << posted.out << posted.err;
  const Params after = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}});
  const FastCgiAnswer shown = FastCgiCall(socket(), after);
  EXPECT_NE(shown.out.find("こん"), std::string::npos);
  EXPECT_EQ(Masked(shown.out), Masked(CgiCall(after)));

  // Replies turned off: the same page may be kept by the reader, and a POST
  // is what it is without them.
  site_.Setting("AllowRes", "0");
  const std::vector<Step> later = {
      {"a GET the reader has",
       With({{"REQUEST_METHOD", "GET"},
             {"QUERY_STRING", "Year=2026&Month=4"},
             {"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Jan 2100 00:00:00 GMT"}}),
       "", "Status: 304 Not Modified"},
      {"a POST", With({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}), "a=b",
       "Status: 405 Method Not Allowed"},
      {"a GET", With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}}), "",
       "Status: 200 OK"},
  };
  for (const Step& step : later) {
    const FastCgiAnswer warm = FastCgiCall(socket(), step.params, step.body);
    EXPECT_EQ(Status(warm.out), step.status) << step.what;
    EXPECT_EQ(warm.out, CgiCall(step.params, step.body)) << step.what;
  }
  EXPECT_EQ(responder.Stop(), 0);
}

// A warm responder keeps the page it made while nothing it was made from
// has changed. Round after round, each reader (a new one, one with a
// session, one asking for the headers alone) is answered as a fresh CGI
// run answers them, with a session and a token of their own that no other
// reader's request carries; a change to any input shows on the very next
// request. The waits let the inputs settle, so that the page is kept.
TEST_F(FastCgiTest, AKeptPageIsAFreshRunsUntilAnyOfItsInputsChanges) {
  site_.Setting("SaveCommnetXMLFile", (commentDir() / "comments.xml").string());
  site_.Setting("SpamChkUseSession", "1");
  site_.Setting("ImageExtentions", "jpg");
  std::vector<EntryToWrite> entries = {
      {.subject = "春",
       .date = "2026/04/05 12:00:00",
       .mailId = "m-1@x",
       .body = "本文",
       .files = {{"7.sakura.jpg", "sakura.jpg"}}},
      {.subject = "三月", .date = "2026/03/01 08:00:00", .mailId = "m-2@x"},
  };
  site_.WriteDiary(entries);
  const fs::path files = site_.files(), sized = files / pictures::kSizedFolder;
  // The folder of the web sizes is there already: a copy made moves its
  // stamp, not the attachment folder's.
  fs::create_directories(sized);
  Responder responder(socket());
  const std::string april = "Year=2026&Month=4";
  const Params get = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", april}});
  const std::string cookie = Session(FastCgiCall(socket(), get).out);
  ASSERT_FALSE(cookie.empty());
  const Params known =
      With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", april}, {"HTTP_COOKIE", cookie}});
  const Params head = With({{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", april}});
  const auto settle = [] { std::this_thread::sleep_for(web::kStampSettle + 200ms); };
  const auto rounds = [&](const std::string& when) {
    std::set<std::string> tokens, sessions;
    for (int round = 0; round < 3; ++round) {
      for (const Params* p : {&get, &known, &head}) {
        const std::string warm = FastCgiCall(socket(), *p).out;
        EXPECT_EQ(Status(warm), "Status: 200 OK") << when;
        EXPECT_EQ(Masked(warm), Masked(CgiCall(*p))) << when;
        if (p == &head) {
          EXPECT_TRUE(warm.ends_with("\r\n\r\n")) << when;
        } else {
          tokens.insert(Token(warm));
        }
        if (p == &known) {
          EXPECT_EQ(Session(warm), "") << when << ": the reader's own is kept";
        } else {
          sessions.insert(Session(warm));
        }
      }
    }
    EXPECT_EQ(tokens.size(), 6u) << when << ": a token of its own for every page";
    EXPECT_EQ(sessions.size(), 6u) << when << ": a session of its own for every new reader";
    EXPECT_FALSE(sessions.contains(cookie)) << when;
  };
  const auto post = [&](const std::string& session, const std::string& token) {
    const std::string reply =
        "MailID=m-1%40x&token=" + token + "&name=%E8%8A%B1&text=%E3%81%93%E3%82%93";
    return Status(FastCgiCall(socket(),
                              With({{"REQUEST_METHOD", "POST"},
                                    {"CONTENT_LENGTH", std::to_string(reply.size())},
                                    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                                    {"HTTP_COOKIE", session},
                                    {"HTTP_REFERER", site_.PageUrl(april)}}),
                              reply)
                      .out);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string shows;
  };
  const std::string url = site_.Url("/Quillpost3/files/");
  const std::vector<Change> changes = {
      {"a reply posted",
       [&] {
         // A kept page's token is bound to its reader's session alone.
         const std::string other = Session(FastCgiCall(socket(), get).out);
         EXPECT_EQ(post(other, Token(FastCgiCall(socket(), known).out)), "Status: 403 Forbidden");
         EXPECT_EQ(post(cookie, Token(FastCgiCall(socket(), known).out)), "Status: 303 See Other");
       },
       "こん"},
      {"a picture published",
       [&] { photos::Write({.width = 2000, .height = 1000}, files / "7.sakura.jpg"); },
       "<img src=\"" + url + "7.sakura.jpg\""},
      {"its web sizes made",
       [&] {
         EXPECT_EQ(pictures::MakeWebSizes(files / "7.sakura.jpg", sized).outcome,
                   pictures::Sized::kMade);
       },
       "7.sakura.jpg.1600.jpg 1600w"},
      {"the hive changed", [&] { site_.Setting("thisisTitle", "二つ目の題"); }, "二つ目の題"},
      {"the diary appended",
       [&] {
         entries.insert(entries.begin(), {.subject = "後",
                                          .date = "2026/04/20 09:00:00",
                                          .mailId = "m-3@x",
                                          .body = "appended-text"});
         site_.WriteDiary(entries);
       },
       "appended-text"},
  };
  for (const Change& change : changes) {
    settle();
    rounds(std::string("before ") + change.what);
    const std::string before = FastCgiCall(socket(), known).out;
    EXPECT_EQ(before.find(change.shows), std::string::npos) << change.what;
    change.make();
    const std::string after = FastCgiCall(socket(), known).out;
    EXPECT_NE(after.find(change.shows), std::string::npos) << change.what << "\n" << after;
    EXPECT_EQ(Masked(after), Masked(CgiCall(known))) << change.what;
  }
  settle();
  rounds("after every change");

  // Without replies the kept page is the whole answer, a condition met or
  // not answered from it as a fresh run answers it.
  site_.Setting("AllowRes", "0");
  settle();
  const std::string lastModified = [&] {
    std::smatch m;
    const std::string out = FastCgiCall(socket(), get).out;
    return std::regex_search(out, m, std::regex("Last-Modified: ([^\r]+)")) ? std::string(m[1])
                                                                            : std::string();
  }();
  ASSERT_FALSE(lastModified.empty());
  for (int round = 0; round < 2; ++round)
    for (const std::string& since :
         {std::string(), lastModified, std::string("Thu, 01 Jan 1970 00:00:01 GMT"),
          std::string("garbage")}) {
      for (const char* method : {"GET", "HEAD"}) {
        const Params p = With({{"REQUEST_METHOD", method},
                               {"QUERY_STRING", april},
                               {"HTTP_IF_MODIFIED_SINCE", since}});
        const std::string warm = FastCgiCall(socket(), p).out;
        EXPECT_EQ(warm, CgiCall(p)) << method << " " << since;
        EXPECT_EQ(Status(warm),
                  since == lastModified ? "Status: 304 Not Modified" : "Status: 200 OK")
            << method << " " << since;
      }
    }
  EXPECT_EQ(responder.Stop(), 0);
}

// The responder keeps the settings it read while the hive is unchanged;
// a setting changed, a diary rewritten or edited in place at the same size
// shows on the very next request. The waits let the files settle, so that
// the responder keeps what it read instead of reading it for every
// request.
TEST_F(FastCgiTest, AChangedSettingOrDiaryShowsOnTheNextRequestToAWarmResponder) {
  site_.Setting("thisisTitle", "一つ目の題");
  std::this_thread::sleep_for(web::kStampSettle + 100ms);
  Responder responder(socket());
  const Params get = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}});
  const Params march = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=3"}});
  // Kept, each month stays its own: asked in turn, each is the page a
  // fresh run gives.
  for (int i = 0; i < 2; ++i) {
    const std::string first = FastCgiCall(socket(), get).out;
    EXPECT_NE(first.find("一つ目の題"), std::string::npos);
    EXPECT_NE(first.find("本文"), std::string::npos);
    EXPECT_EQ(first, CgiCall(get));
    const std::string other = FastCgiCall(socket(), march).out;
    EXPECT_NE(other.find("<h2>2026年3月</h2>"), std::string::npos);
    EXPECT_EQ(other, CgiCall(march));
  }
  site_.Setting("thisisTitle", "二つ目の題");
  site_.WriteDiary({
      {.subject = "春", .date = "2026/04/05 12:00:00", .mailId = "m-1@x", .body = "second-text"},
  });
  std::string second = FastCgiCall(socket(), get).out;
  EXPECT_NE(second.find("二つ目の題"), std::string::npos) << second;
  EXPECT_EQ(second.find("本文"), std::string::npos);
  EXPECT_NE(second.find("second-text"), std::string::npos);

  // Settled again, then the diary's bytes changed in place, its size kept.
  std::this_thread::sleep_for(web::kStampSettle + 100ms);
  EXPECT_NE(FastCgiCall(socket(), get).out.find("second-text"), std::string::npos);
  const size_t at = testsupport::ReadFile(site_.diary()).find("second-text");
  ASSERT_NE(at, std::string::npos);
  {
    std::fstream f(site_.diary(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("edited-text", 11);
  }
  const std::string third = FastCgiCall(socket(), get).out;
  EXPECT_NE(third.find("edited-text"), std::string::npos) << third;
  EXPECT_EQ(responder.Stop(), 0);
}

// SIGTERM while a request is half sent: the request is still answered
// whole, then the responder ends with status 0 and takes its socket away.
// Idle, it ends at once.
TEST_F(FastCgiTest, SigtermEndsItCleanlyAfterTheRequestInHand) {
  Responder busy(socket());
  const std::string records =
      FastCgiRecords(With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}}), "");
  const int fd = ConnectUnix(socket());
  ASSERT_GE(fd, 0);
  SendAll(fd, records.substr(0, records.size() / 2));
  std::this_thread::sleep_for(200ms);
  kill(busy.pid(), SIGTERM);
  std::this_thread::sleep_for(200ms);
  SendAll(fd, records.substr(records.size() / 2));
  const FastCgiAnswer answer = ReadAnswer(fd);
  close(fd);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(Status(answer.out), "Status: 200 OK");
  EXPECT_TRUE(answer.out.ends_with("</html>\n")) << answer.out.substr(answer.out.size() - 50);
  const int status = busy.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(socket()));

  Responder idle(socket());
  const auto start = std::chrono::steady_clock::now();
  const int idleStatus = idle.Stop();
  EXPECT_TRUE(WIFEXITED(idleStatus) && WEXITSTATUS(idleStatus) == 0) << idleStatus;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A server that keeps the connection open sends the next request on it;
// each is answered under its own id.
TEST_F(FastCgiTest, RequestsOnAKeptConnectionAreAnsweredOneAfterAnother) {
  Responder responder(socket());
  const int fd = ConnectUnix(socket());
  ASSERT_GE(fd, 0);
  const Params april = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}});
  const Params march = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=3"}});
  SendAll(fd, FastCgiRecords(april, "", 7, true));
  const FastCgiAnswer first = ReadAnswer(fd, 7);
  SendAll(fd, FastCgiRecords(march, "", 8, true));
  const FastCgiAnswer second = ReadAnswer(fd, 8);
  close(fd);
  ASSERT_TRUE(first.ended && second.ended);
  EXPECT_EQ(first.out, CgiCall(april));
  EXPECT_EQ(second.out, CgiCall(march));
  EXPECT_NE(second.out.find("<h2>2026年3月</h2>"), std::string::npos);
}

// An answer of more than a megabyte goes out in records of at most 64 KiB
// under the request's own id (one above 255 among them), whole and in
// order, as it was made and as it was kept, on a connection kept open
// while the reader takes its time.
TEST_F(FastCgiTest, AnAnswerOfManyRecordsComesWholeUnderItsId) {
  std::vector<EntryToWrite> entries;
  const std::string text(300, 'x');
  for (int i = 0; i < 4000; ++i)
    entries.push_back({.subject = "日 " + std::to_string(i),
                       .date = "2026/04/05 12:00:00",
                       .mailId = "big-" + std::to_string(i),
                       .body = text + std::to_string(i)});
  site_.WriteDiary(entries);
  std::this_thread::sleep_for(web::kStampSettle + 200ms);
  Responder responder(socket());
  const Params april = With({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Year=2026&Month=4"}});
  const std::string fresh = CgiCall(april);
  ASSERT_GT(fresh.size(), 1u << 20);
  ASSERT_NE(fresh.find("big-3999"), std::string::npos);
  const int fd = ConnectUnix(socket());
  ASSERT_GE(fd, 0);
  for (const uint16_t id : {uint16_t{1}, uint16_t{300}, uint16_t{65535}}) {
    SendAll(fd, FastCgiRecords(april, "", id, true));
    std::this_thread::sleep_for(50ms);  // the responder finds the socket full
    const FastCgiAnswer answer = ReadAnswer(fd, id);
    ASSERT_TRUE(answer.ended) << id;
    EXPECT_EQ(answer.out.size(), fresh.size()) << id;
    EXPECT_TRUE(answer.out == fresh) << id;
  }
  close(fd);
  EXPECT_EQ(responder.Stop(), 0);
}

// What --fastcgi will not listen on, and what it takes over.
TEST_F(FastCgiTest, ItListensOnlyWhereNothingElseIs) {
  const std::string program = (testsupport::BinDir() / "quillpost3-display").string();
  const auto run = [&](const std::string& address) {
    return testsupport::RunCommand("'" + program + "' --fastcgi '" + address + "' 2>&1");
  };
  // A file is left as it is.
  const fs::path file = site_.root() / "a-file";
  testsupport::WriteFile(file, "data");
  auto r = run("unix:" + file.string());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("is no socket"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::ReadFile(file), "data");
  // A responder that answers keeps its socket.
  {
    Responder first(socket());
    r = run("unix:" + socket().string());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("another responder answers"), std::string::npos) << r.out;
    EXPECT_TRUE(FastCgiCall(socket(), With({{"REQUEST_METHOD", "GET"}})).ended);
    // Killed, it leaves its socket behind, which the next one takes over.
    kill(first.pid(), SIGKILL);
    first.Stop();
  }
  ASSERT_TRUE(fs::exists(socket()));
  Responder next(socket());
  EXPECT_TRUE(FastCgiCall(socket(), With({{"REQUEST_METHOD", "GET"}})).ended);
  for (const std::string& bad : std::vector<std::string>{"tcp:127.0.0.1:9000", "unix:", "systemd",
                                                         "unix:/" + std::string(200, 'x')}) {
    r = run(bad);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.out.find("quillpost3-display: "), std::string::npos) << bad << r.out;
  }
}

// The display programs that run for the prefix `prefix`, by their process
// ids: each one's environment names it.
std::vector<pid_t> ResponderPids(const std::string& prefix) {
  return testsupport::ProcessesOf(testsupport::BinDir() / "quillpost3-display",
                                  "QUILLPOST_PREFIX=" + prefix);
}

class ServedFastCgiTest : public ::testing::TestWithParam<Server> {
 protected:
  ServedFastCgiTest() : site_(GetParam()) {
    site_.WriteDiary({{.subject = "春", .date = "2026/04/05 12:00:00", .mailId = "m-1@x"}});
  }
  WebSite site_;
};

// Through each server's configuration from dist/: the page and a reply are
// answered by one display program that the server started and keeps
// running between requests, and that goes when the server stops.
TEST_P(ServedFastCgiTest, OneWarmResponderAnswersThePageAndAReply) {
  if (!Installed(GetParam())) GTEST_SKIP() << "no " << ServerName(GetParam());
  const fs::path comments = site_.root() / "site" / "comments";
  fs::create_directories(comments);
  fs::permissions(comments, static_cast<fs::perms>(02770));
  site_.Setting("SaveCommnetXMLFile", (comments / "comments.xml").string());
  site_.Setting("SpamChkUseSession", "1");
  site_.StartServer();
  const std::string prefix = (site_.root() / "prefix").string();
  const std::string jar = (site_.root() / "jar").string();
  const std::string curl = "curl -s -A 'Mozilla/5.0 Test' -b '" + jar + "' -c '" + jar + "' ";
  const std::string page = site_.PageUrl("Year=2026&Month=4");
  const std::string first = testsupport::RunCommand(curl + "'" + page + "'").out;
  ASSERT_NE(first.find("<h2>2026年4月</h2>"), std::string::npos) << first << site_.ErrorLog();
  const std::vector<pid_t> warm = ResponderPids(prefix);
  ASSERT_EQ(warm.size(), 1u);
  const std::string posted =
      testsupport::RunCommand(
          curl + "-D - -o /dev/null -e '" + page +
          "' --data-urlencode 'MailID=m-1@x' --data-urlencode 'token=" + Token(first) +
          "' --data-urlencode 'text=warm-reply' '" + site_.PageUrl() + "'")
          .out;
  EXPECT_NE(posted.find("HTTP/1.1 303"), std::string::npos) << posted << site_.ErrorLog();
  const std::string after = testsupport::RunCommand(curl + "'" + page + "'").out;
  EXPECT_NE(after.find("warm-reply"), std::string::npos) << after;
  EXPECT_EQ(ResponderPids(prefix), warm);
  site_.StopServer();
  // The server ends its responder as it stops (it may take a moment).
  for (int i = 0; i < 100 && !ResponderPids(prefix).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ResponderPids(prefix).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServedFastCgiTest,
                         ::testing::Values(Server::kLighttpd, Server::kApache),
                         [](const auto& info) { return std::string(ServerName(info.param)); });

// The kept read itself: read once while the file stays, again when it is
// written at the same size, replaced, gone, or changed so lately that its
// stamp cannot be trusted yet.
TEST(KeptReadTest, ReadsAgainExactlyWhenTheFileMayHaveChanged) {
  testsupport::TempDir dir("qp-kept");
  const fs::path file = dir / "f";
  testsupport::WriteFile(file, "one");
  int reads = 0;
  const auto read = [&] {
    ++reads;
    return std::ifstream(file) ? testsupport::ReadFile(file) : std::string("none");
  };
  // No settling needed here; a tick of the file clock is waited out
  // after each write instead.
  web::KeptRead<std::string> kept(0ns);
  const auto tick = [] { std::this_thread::sleep_for(30ms); };
  tick();
  EXPECT_EQ(kept.Get(file, read), "one");
  EXPECT_EQ(kept.Get(file, read), "one");
  EXPECT_EQ(reads, 1);

  struct Change {
    const char* what;
    std::function<void()> apply;
    std::string expected;
  };
  const std::vector<Change> changes = {
      {"written in place at the same size",
       [&] {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.write("two", 3);
       },
       "two"},
      {"replaced by a rename",
       [&] {
         testsupport::WriteFile(dir / "g", "six");
         fs::rename(dir / "g", file);
       },
       "six"},
      {"touched", [&] { fs::last_write_time(file, fs::file_time_type::clock::now()); }, "six"},
      {"gone", [&] { fs::remove(file); }, "none"},
      {"back", [&] { testsupport::WriteFile(file, "ten"); }, "ten"},
  };
  for (const Change& c : changes) {
    c.apply();
    tick();
    const int before = reads;
    EXPECT_EQ(kept.Get(file, read), c.expected) << c.what;
    EXPECT_EQ(reads, before + 1) << c.what;
  }
  // A file with no stamp (gone) is read every time; so is one changed
  // within the settling time.
  EXPECT_EQ(kept.Get(file, read), "ten");
  EXPECT_EQ(reads, 1 + static_cast<int>(changes.size()));
  web::KeptRead<std::string> wary(std::chrono::hours(1));
  wary.Get(file, read);
  wary.Get(file, read);
  EXPECT_EQ(reads, 3 + static_cast<int>(changes.size()));
  // Another file is another read.
  testsupport::WriteFile(dir / "h", "other");
  tick();
  EXPECT_EQ(kept.Get(dir / "h", [&] { return testsupport::ReadFile(dir / "h"); }), "other");
  // A read that throws keeps nothing: the next call reads again.
  EXPECT_THROW(kept.Get(file, []() -> std::string { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(kept.Get(file, read), "ten");
}

}  // namespace
}  // namespace webtest
