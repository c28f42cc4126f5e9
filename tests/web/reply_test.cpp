// Readers' replies on the display page: the form, the POST, each spam
// check's table of what it refuses and what it lets through, a reply posted
// through lighttpd and Apache and through the real form in Chromium, and a
// comment file that cannot take one more (a full disk, read-only).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <stdexcept>

#include "comments/comments.h"
#include "comments/rules.h"
#include "testsupport/net.h"
#include "testsupport/prefix.h"
#include "web/display.h"
#include "web_site.h"

namespace webtest {
namespace {

using web::Answer;
using web::Request;
using web::Response;

std::string Header(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

std::string FormValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One reader's browser: the cookie and token of the page it loaded.
struct Reader {
  std::string cookie, token, userAgent = "Mozilla/5.0 Test";
};

class ReplyTest : public ::testing::Test {
 protected:
  explicit ReplyTest(Server server = Server::kLighttpd) : site_(server) {
    // The comment file's folder as the README sets it up: group-writable
    // and set-group-id, so that the web server's account (Apache's, in the
    // group of the site's files) writes there and nowhere else.
    fs::create_directories(commentDir());
    fs::permissions(commentDir(), static_cast<fs::perms>(02770));
    site_.WriteDiary(
        {{.subject = "春", .date = "2026/04/05 12:00:00", .mailId = "m-1@x", .body = "本文"},
         {.subject = "夏", .date = "2026/07/01 12:00:00", .mailId = "m-2@x"}});
    site_.Setting("SaveCommnetXMLFile", commentFile());
    site_.Setting("SaveHTTPReqestHeader", "REMOTE_ADDR,HTTP_USER_AGENT,HTTP_COOKIE");
    for (const char* check : {"SpamChkUseSession", "SpamChkReferer", "SpamChkSameMsg",
                              "SpamChkHiddenFake", "SpamChkHTMLTags"})
      site_.Setting(check, "1");
    site_.Setting("SpamChkUseAgent", "2");
  }
  fs::path commentDir() const { return site_.root() / "site" / "comments"; }
  std::string commentFile() const { return (commentDir() / "comments.xml").string(); }

  Response Get(Reader& reader, const std::string& query = "Year=2026&Month=4") {
    Request q;
    q.query = query;
    q.cookie = reader.cookie;
    q.userAgent = reader.userAgent;
    Response r = Answer(q);
    if (std::string set = Header(r, "Set-Cookie"); !set.empty())
      reader.cookie = set.substr(0, set.find(';'));
    std::smatch m;
    if (std::regex_search(r.body, m, std::regex("name=\"token\" value=\"([^\"]+)\"")))
      reader.token = m[1];
    return r;
  }

  // The form's fields as the page's form sends them, changed by `change`.
  Response Post(const Reader& reader, std::map<std::string, std::string> fields,
                const std::function<void(Request&)>& change = {}) {
    Request q;
    q.method = "POST";
    q.cookie = reader.cookie;
    q.userAgent = reader.userAgent;
    q.referer = site_.PageUrl("Year=2026&Month=4");
    fields.emplace("MailID", "m-1@x");
    fields.emplace("token", reader.token);
    for (const auto& [name, value] : fields)
      q.body += (q.body.empty() ? "" : "&") + name + "=" + FormValue(value);
    q.variable = [&](const std::string& name) {
      return name == "REMOTE_ADDR"       ? std::string("192.0.2.7")
             : name == "HTTP_USER_AGENT" ? reader.userAgent
             : name == "HTTP_COOKIE"     ? reader.cookie
                                         : std::string();
    };
    if (change) change(q);
    return Answer(q);
  }

  size_t Stored() { return comments::ReadReplies(commentFile()).size(); }

  // The form's token in `q` replaced by one the page's key issued to the
  // same session and User-Agent at `issued` (Unix time).
  void IssuedAt(Request& q, int64_t issued) {
    const std::string session = q.cookie.substr(q.cookie.find('=') + 1);
    const std::string token =
        comments::TokenKey::Open(commentFile() + ".key").Issue(session, q.userAgent, issued);
    q.body = std::regex_replace(q.body, std::regex("token=[^&]*"), "token=" + FormValue(token));
  }

  WebSite site_;
};

// SaveHTTPReqestHeader as a writer may type it: CGI names in any case, or
// the header's own name, each kept once, and never the cookie.
TEST_F(ReplyTest, TheKeptHeadersAreNamedAsTheWriterTypesThem) {
  struct Row {
    std::string setting;
    std::vector<std::pair<std::string, std::string>> kept;
  };
  const std::pair<std::string, std::string> addr{"REMOTE_ADDR", "192.0.2.7"},
      agent{"HTTP_USER_AGENT", "Mozilla/5.0 Test"};
  const std::vector<Row> rows = {
      {"REMOTE_ADDR,HTTP_USER_AGENT", {addr, agent}},
      {"remote_addr, http_user_agent", {addr, agent}},
      {"Remote_Addr,User-Agent", {addr, agent}},
      {"REMOTE_ADDR,remote_addr,user-agent,HTTP_USER_AGENT", {addr, agent}},
      {"HTTP_COOKIE,http-cookie,Cookie-2,REMOTE_ADDR", {{"HTTP_COOKIE_2", ""}, addr}},
      {"REMOTE ADDR,<x>,", {}},
  };
  site_.Setting("SpamChkSameMsg", "0");
  for (const Row& row : rows) {
    site_.Setting("SaveHTTPReqestHeader", row.setting);
    Reader reader;
    reader.userAgent = "Mozilla/5.0 Test";
    Get(reader);
    const size_t before = Stored();
    Response posted = Post(reader, {{"name", "読者"}, {"text", "こんにちは"}});
    ASSERT_EQ(posted.status, 303) << row.setting << posted.logLine;
    const auto replies = comments::ReadReplies(commentFile());
    ASSERT_EQ(replies.size(), before + 1);
    EXPECT_EQ(replies.back().headers, row.kept) << row.setting;
  }
}

TEST_F(ReplyTest, AStoredReplyShowsUnderItsEntryAsTextAndTheReaderIsSentToIt) {
  Reader reader;
  Response page = Get(reader);
  EXPECT_NE(Header(page, "Set-Cookie").find("; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(Header(page, "Set-Cookie").find("Secure"), std::string::npos);
  {
    Request overTls;
    overTls.query = "Year=2026&Month=4";
    overTls.https = true;
    EXPECT_NE(Header(Answer(overTls), "Set-Cookie").find("; HttpOnly; SameSite=Strict; Secure"),
              std::string::npos);
  }
  EXPECT_NE(Header(page, "Content-Security-Policy").find("form-action 'self'"), std::string::npos);
  EXPECT_EQ(Header(page, "Content-Security-Policy").find("script-src"), std::string::npos);
  EXPECT_EQ(Header(page, "Cache-Control"), "no-store");
  EXPECT_NE(page.body.find(
                "<form class=\"reply-form\" method=\"post\" action=\"/Quillpost3/display.asp\">"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("aria-hidden=\"true\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"homepage\" tabindex=\"-1\" autocomplete=\"off\""),
            std::string::npos);
  EXPECT_NE(page.body.find("コメント（0件）"), std::string::npos);
  ASSERT_FALSE(reader.token.empty());

  const std::string text = "<b>太字</b>? いいえ。\r\nhttp://example.jp/ ①\u200B";
  site_.Setting("SpamChkHTMLTags", "0");
  Response posted = Post(reader, {{"name", "読者\u202E一"}, {"text", text}});
  EXPECT_EQ(posted.status, 303) << posted.body << posted.logLine;
  EXPECT_EQ(Header(posted, "Location"), "/Quillpost3/display.asp?Year=2026&Month=4#mm-1%40x");
  const auto replies = comments::ReadReplies(commentFile());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].name, "読者一");
  EXPECT_EQ(replies[0].text, "<b>太字</b>? いいえ。\nhttp://example.jp/ ①");
  EXPECT_EQ(replies[0].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"REMOTE_ADDR", "192.0.2.7"}, {"HTTP_USER_AGENT", reader.userAgent}}));
  EXPECT_TRUE(replies[0].time.ends_with("+09:00"));

  page = Get(reader);
  EXPECT_TRUE(Header(page, "Set-Cookie").empty());  // the session goes on
  EXPECT_NE(page.body.find("コメント（1件）"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;太字&lt;/b&gt;? いいえ。<br>http://example.jp/ ①"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("<a href=\"http://example.jp"), std::string::npos);
  // Only under its own entry.
  EXPECT_EQ(Get(reader, "Year=2026&Month=7").body.find("太字"), std::string::npos);
}

// Each spam check on its own: the request it refuses, and the same request
// let through with the check off.
TEST_F(ReplyTest, EachSpamCheckRefusesItsCaseAndLetsItThroughWhenOff) {
  struct Row {
    const char* setting;
    const char* on;  // the value that turns it on
    std::function<void(Request&)> change;
    std::map<std::string, std::string> fields;
    const char* logged;
  };
  const auto drop = [](std::string& body, const std::string& field) {
    body = std::regex_replace(body, std::regex("(^|&)" + field + "=[^&]*"), "");
  };
  const std::vector<Row> rows = {
      {"SpamChkHiddenFake", "1", {}, {{"homepage", "http://spam"}}, "SpamChkHiddenFake"},
      {"SpamChkReferer", "1", [](Request& q) { q.referer.clear(); }, {}, "SpamChkReferer"},
      {"SpamChkReferer",
       "1",
       [](Request& q) { q.referer = "http://evil.example/Quillpost3/display.asp"; },
       {},
       "SpamChkReferer"},
      {"SpamChkReferer",
       "1",
       [](Request& q) { q.referer = "https://127.0.0.1/other.asp"; },
       {},
       "SpamChkReferer"},
      {"SpamChkReferer",
       "1",
       [](Request& q) {
         q.referer = std::regex_replace(q.referer, std::regex(":[0-9]+/"), ":80/");
       },
       {},
       "SpamChkReferer"},
      {"SpamChkUseSession", "1", [](Request& q) { q.cookie.clear(); }, {}, "SpamChkUseSession"},
      {"SpamChkUseSession",
       "1",
       [&](Request& q) { drop(q.body, "token"); },
       {},
       "SpamChkUseSession"},
      {"SpamChkUseSession", "1", {}, {{"token", "1.2.3"}}, "SpamChkUseSession"},
      // Two hours and a little ago, and further ahead than any clock may
      // stray.
      {"SpamChkUseSession",
       "1",
       [this](Request& q) { IssuedAt(q, std::time(nullptr) - comments::kTokenSeconds - 5); },
       {},
       "SpamChkUseSession: the form is older than two hours"},
      {"SpamChkUseSession",
       "1",
       [this](Request& q) { IssuedAt(q, std::time(nullptr) + 5 * 60); },
       {},
       "SpamChkUseSession"},
      {"SpamChkHTMLTags", "1", {}, {{"text", "see <a href=\"http://x\">x</a>"}}, "SpamChkHTMLTags"},
      {"SpamChkHTMLTags", "1", {}, {{"text", "[url=http://x]x[/url]"}}, "SpamChkHTMLTags"},
      {"SpamChkHTMLTags", "1", {}, {{"text", "<img src=x>"}}, "SpamChkHTMLTags"},
      {"SpamChkUseAgent", "1", [](Request& q) { q.userAgent.clear(); }, {}, "SpamChkUseAgent"},
      {"SpamChkUseAgent", "2", [](Request& q) { q.userAgent = "curl/8"; }, {}, "SpamChkUseAgent"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setting) + " case " + std::to_string(n));
    const std::string text = "本文 " + std::to_string(n++);
    std::map<std::string, std::string> fields = row.fields;
    fields.emplace("text", text);
    // Every other check off, this one on: refused, nothing stored.
    for (const char* other : {"SpamChkUseSession", "SpamChkReferer", "SpamChkSameMsg",
                              "SpamChkHiddenFake", "SpamChkHTMLTags"})
      site_.Setting(other, "0");
    site_.Setting("SpamChkUseAgent", "0");
    site_.Setting(row.setting, row.on);
    Reader reader;
    Get(reader);
    const size_t before = Stored();
    Response refused = Post(reader, fields, row.change);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("受け付けられませんでした"), std::string::npos) << refused.body;
    EXPECT_NE(refused.logLine.find(std::string("reply refused by ") + row.logged),
              std::string::npos)
        << refused.logLine;
    EXPECT_EQ(Stored(), before);
    // Off: the same request is stored.
    site_.Setting(row.setting, "0");
    Get(reader);
    Response through = Post(reader, fields, row.change);
    EXPECT_EQ(through.status, 303) << through.body << through.logLine;
    EXPECT_EQ(Stored(), before + 1);
  }
}

TEST_F(ReplyTest, AllChecksOnLetAReaderThroughOnceAndRefuseTheSecondUseAndTheSameText) {
  Reader reader;
  Get(reader);
  EXPECT_EQ(Post(reader, {{"text", "最初"}}).status, 303);
  // The token is spent: the same form again is refused.
  Response again = Post(reader, {{"text", "二つ目"}});
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.logLine.find("SpamChkUseSession"), std::string::npos) << again.logLine;
  EXPECT_NE(again.body.find("読み込み直して"), std::string::npos);
  // A fresh form, the text of the reply before: SpamChkSameMsg.
  Get(reader);
  Response same = Post(reader, {{"text", "最初"}});
  EXPECT_EQ(same.status, 403);
  EXPECT_NE(same.logLine.find("SpamChkSameMsg"), std::string::npos) << same.logLine;
  // The refusal spent the form's token: what the page tells the reader to do
  // must work, and the same form with another text would not.
  EXPECT_NE(same.body.find("読み込み直して"), std::string::npos) << same.body;
  EXPECT_EQ(Post(reader, {{"text", "最初ではない"}}).status, 403);
  site_.Setting("SpamChkSameMsg", "0");
  Get(reader);
  EXPECT_EQ(Post(reader, {{"text", "最初"}}).status, 303);
  // A form loaded a little less than two hours ago is still taken.
  Get(reader);
  EXPECT_EQ(Post(reader, {{"text", "まだ間に合う"}},
                 [&](Request& q) { IssuedAt(q, std::time(nullptr) - comments::kTokenSeconds + 5); })
                .status,
            303);
  // A token of another reader's session is no token of this one.
  Reader other;
  Get(other);
  Reader thief = reader;
  thief.token = other.token;
  Response stolen = Post(thief, {{"text", "盗んだ"}});
  EXPECT_EQ(stolen.status, 403);
  EXPECT_EQ(Stored(), 3u);
}

// WebURL as a writer may type it, and the Referer a browser sends from that
// page: the default port written out, a path in Japanese or with lower-case
// escapes. The reply goes through, and the cookie's Path, the form's action
// and the Location name the page as the browser does, with nothing in them
// that could end a header.
TEST_F(ReplyTest, AWebUrlAsTheWriterTypesItIsThePageTheBrowserNames) {
  struct Row {
    std::string webUrl, referer, path;
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:80/Quillpost3/display.asp",
       "http://127.0.0.1/Quillpost3/display.asp?Year=2026&Month=4", "/Quillpost3/display.asp"},
      {"HTTPS://Diary.Example.JP:443/日記/display.asp",
       "https://diary.example.jp/%E6%97%A5%E8%A8%98/display.asp",
       "/%E6%97%A5%E8%A8%98/display.asp"},
      {"http://diary.example.jp/%e6%97%a5%e8%a8%98/",
       "http://diary.example.jp/%E6%97%A5%E8%A8%98/?Year=2026&Month=4", "/%E6%97%A5%E8%A8%98/"},
      {"http://diary.example.jp/my diary/\r\nSet-Cookie: x=1",
       "http://diary.example.jp/my%20diary/%0D%0ASet-Cookie:%20x=1",
       "/my%20diary/%0D%0ASet-Cookie:%20x=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.webUrl);
    site_.Setting("WebURL", row.webUrl);
    Reader reader;
    const Response page = Get(reader);
    EXPECT_NE(Header(page, "Set-Cookie").find("; Path=" + row.path + "; HttpOnly"),
              std::string::npos)
        << Header(page, "Set-Cookie");
    EXPECT_NE(page.body.find("method=\"post\" action=\"" + row.path + "\""), std::string::npos);
    const Response posted = Post(reader, {{"text", "ページ " + row.path}},
                                 [&](Request& q) { q.referer = row.referer; });
    EXPECT_EQ(posted.status, 303) << posted.logLine;
    EXPECT_TRUE(Header(posted, "Location").starts_with(row.path + "?Year=2026&Month=4#"))
        << Header(posted, "Location");
    for (const Response* r : {&page, &posted})
      for (const auto& [name, value] : r->headers)
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
  }
}

TEST_F(ReplyTest, BoundsAreKeptAndAnUnknownEntryOrAnOverlargeBodyIsRefused) {
  for (const char* check : {"SpamChkUseSession", "SpamChkReferer", "SpamChkSameMsg"})
    site_.Setting(check, "0");
  site_.Setting("SpamChkUseAgent", "0");
  Reader reader;
  struct Row {
    std::string resMaxSize;
    std::map<std::string, std::string> fields;
    std::function<void(Request&)> change;
    int status;
  };
  const std::vector<Row> rows = {
      {"0", {{"text", std::string(4000, 'a')}}, {}, 303},
      {"0", {{"text", std::string(4001, 'b')}}, {}, 400},
      {"", {{"text", std::string(4001, 'c')}}, {}, 400},
      {"10", {{"text", "あいうえおかきくけこ"}}, {}, 303},
      {"10", {{"text", "あいうえおかきくけこさ"}}, {}, 400},
      {"0", {{"text", "x"}, {"name", std::string(64, 'n')}}, {}, 303},
      {"0", {{"text", "y"}, {"name", std::string(65, 'n')}}, {}, 400},
      {"0", {{"text", " \r\n\u200B "}}, {}, 400},
      // Spaces a reader sees as nothing: ideographic, no-break, thin.
      {"0", {{"text", "\u3000\u3000\n\u00A0\u2009"}}, {}, 400},
      {"0", {{"text", "\u3000字下げ"}, {"name", "\u3000"}}, {}, 303},
      {"0", {{"text", "z"}, {"MailID", "nope"}}, {}, 404},
      {"0", {{"text", "w"}}, [](Request& q) { q.bodyTooLarge = true; }, 413},
      {"0", {{"text", std::string(70000, 'v')}}, {}, 413},
  };
  size_t stored = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    site_.Setting("ResMaxSize", rows[i].resMaxSize);
    Response r = Post(reader, rows[i].fields, rows[i].change);
    EXPECT_EQ(r.status, rows[i].status) << i << r.body;
    if (r.status == 303)
      ++stored;
    else
      EXPECT_FALSE(r.logLine.empty()) << i;
    EXPECT_EQ(Stored(), stored) << i;
  }
  // The indent is the reader's; a name of blanks is no name.
  const auto replies = comments::ReadReplies(commentFile());
  const auto indented = std::find_if(replies.begin(), replies.end(),
                                     [](const auto& r) { return r.text == "\u3000字下げ"; });
  ASSERT_NE(indented, replies.end());
  EXPECT_EQ(indented->name, "");
}

TEST_F(ReplyTest, NoRepliesWhenTurnedOffOrWithoutAFileAndABrokenFileIsLeftAlone) {
  Reader reader;
  site_.Setting("AllowRes", "0");
  Response page = Get(reader);
  EXPECT_EQ(page.body.find("<form"), std::string::npos);
  EXPECT_TRUE(Header(page, "Set-Cookie").empty());
  EXPECT_EQ(Post(reader, {{"text", "x"}}).status, 405);

  site_.Setting("AllowRes", "1");
  site_.Setting("SaveCommnetXMLFile", "");
  page = Get(reader);
  EXPECT_EQ(page.body.find("<form"), std::string::npos);
  EXPECT_NE(page.logLine.find("SaveCommnetXMLFile is empty"), std::string::npos) << page.logLine;
  EXPECT_EQ(Post(reader, {{"text", "x"}}).status, 405);

  site_.Setting("SaveCommnetXMLFile", commentFile());
  site_.Setting("SpamChkUseSession", "0");
  site_.Setting("SpamChkUseAgent", "0");
  const std::string broken = "<Replies><Reply MailID=\"m-1@x\" Seq=\"1\"><Text>cut";
  testsupport::WriteFile(commentFile(), broken);
  page = Get(reader);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("コメントを読み込めない"), std::string::npos);
  Response refused = Post(reader, {{"text", "x"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("壊れている"), std::string::npos);
  EXPECT_NE(refused.logLine.find("is broken"), std::string::npos) << refused.logLine;
  EXPECT_EQ(refused.logLine.find('\n'), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(commentFile()), broken);
}

// Through each server and its configuration from dist/: the page's cookie
// and form, a POST as a browser makes it, the 303 and the reply at its
// anchor. Under Apache (started as root) the page runs as an account of its
// own that reaches the comment folder through its group.
class ServedReplyTest : public ReplyTest, public ::testing::WithParamInterface<Server> {
 protected:
  ServedReplyTest() : ReplyTest(GetParam()) {}
};

TEST_P(ServedReplyTest, AReplyIsPostedAndShowsAtItsAnchor) {
  if (!Installed(GetParam())) GTEST_SKIP() << "no " << ServerName(GetParam());
  site_.StartServer();
  const std::string jar = (site_.root() / "jar").string();
  const std::string page = testsupport::RunCommand("curl -s -A 'Mozilla/5.0 Test' -c '" + jar +
                                                   "' '" + site_.PageUrl("Year=2026&Month=4") + "'")
                               .out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"token\" value=\"([^\"]+)\"")))
      << page << site_.ErrorLog();
  const std::string post =
      testsupport::RunCommand(
          "curl -s -D - -o /dev/null -A 'Mozilla/5.0 Test' -b '" + jar + "' -e '" +
          site_.PageUrl("Year=2026&Month=4") +
          "' --data-urlencode 'MailID=m-1@x' --data-urlencode 'token=" + std::string(m[1]) +
          "' --data-urlencode 'name=花子' --data-urlencode 'text=こんにちは' '" + site_.PageUrl() +
          "'")
          .out;
  EXPECT_NE(post.find("HTTP/1.1 303"), std::string::npos) << post << site_.ErrorLog();
  EXPECT_NE(post.find("Location: /Quillpost3/display.asp?Year=2026&Month=4#mm-1%40x"),
            std::string::npos)
      << post;
  const std::string after =
      testsupport::RunCommand("curl -s -A 'Mozilla/5.0 Test' -b '" + jar + "' '" +
                              site_.PageUrl("Year=2026&Month=4") + "'")
          .out;
  EXPECT_NE(after.find("<b>花子</b>"), std::string::npos) << after;
  EXPECT_NE(after.find("こんにちは"), std::string::npos);
  const auto replies = comments::ReadReplies(commentFile());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].mailId, "m-1@x");
  EXPECT_EQ(replies[0].name, "花子");
  EXPECT_EQ(replies[0].text, "こんにちは");
  EXPECT_EQ(replies[0].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_USER_AGENT", "Mozilla/5.0 Test"}}));
  // The same token again: refused, logged, nothing stored.
  const std::string replay =
      testsupport::RunCommand(
          "curl -s -o /dev/null -w '%{http_code}' -A 'Mozilla/5.0 Test' -b '" + jar + "' -e '" +
          site_.PageUrl() + "' --data-urlencode 'MailID=m-1@x' --data-urlencode 'token=" +
          std::string(m[1]) + "' --data-urlencode 'text=again' '" + site_.PageUrl() + "'")
          .out;
  EXPECT_EQ(replay, "403");
  EXPECT_NE(site_.ErrorLog().find("reply refused by SpamChkUseSession"), std::string::npos)
      << site_.ErrorLog();
  EXPECT_EQ(Stored(), 1u);
  // The access log has the POST answered with the 303 (not a redirect
  // followed inside the server); lighttpd writes it out as it stops.
  site_.StopServer();
  const auto log = site_.AccessLog();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return std::regex_match(line, std::regex("303 \\S+ /Quillpost3/display\\.asp"));
  })) << ::testing::PrintToString(log);
}

// The bound of the body through each server as a browser's POST meets it:
// 64 KiB exactly is read and the reply stored, one byte more is refused
// (413) with its line in the error log, and nothing of it is stored.
TEST_P(ServedReplyTest, ABodyOf64KiBIsTakenAndOneByteMoreIsRefused) {
  if (!Installed(GetParam())) GTEST_SKIP() << "no " << ServerName(GetParam());
  for (const char* check : {"SpamChkUseSession", "SpamChkReferer", "SpamChkSameMsg",
                            "SpamChkHiddenFake", "SpamChkHTMLTags"})
    site_.Setting(check, "0");
  site_.Setting("SpamChkUseAgent", "0");
  site_.Setting("ResMaxSize", "100000");
  site_.StartServer();
  const std::string head = "MailID=m-1%40x&text=";
  for (const auto& [size, status, stored] :
       std::vector<std::tuple<size_t, std::string, size_t>>{{65536, "303", 1}, {65537, "413", 1}}) {
    SCOPED_TRACE(size);
    testsupport::WriteFile(site_.root() / "body",
                           head + std::string(size - head.size(), size % 2 ? 'o' : 'e'));
    const std::string got =
        testsupport::RunCommand("curl -s -o /dev/null -w '%{http_code}' --data-binary @'" +
                                (site_.root() / "body").string() + "' '" + site_.PageUrl() + "'")
            .out;
    EXPECT_EQ(got, status) << site_.ErrorLog();
    EXPECT_EQ(Stored(), stored);
  }
  EXPECT_EQ(comments::ReadReplies(commentFile()).at(0).text.size(), 65536 - head.size());
  EXPECT_NE(site_.ErrorLog().find("the request body is larger than 64 KiB"), std::string::npos)
      << site_.ErrorLog();
}

INSTANTIATE_TEST_SUITE_P(Servers, ServedReplyTest,
                         ::testing::Values(Server::kLighttpd, Server::kApache),
                         [](const auto& info) { return std::string(ServerName(info.param)); });

// The real form in headless Chromium, driven through chromedriver: the
// browser's own cookie, token and Referer pass every spam check, the decoy
// field is neither shown nor reached with the keyboard, and after the 303 the reply shows
// at the entry's anchor and is in the comment file.
TEST_F(ReplyTest, InChromiumTheRealFormPostsAReplyThatShowsAtItsAnchor) {
  if (!Installed(Server::kLighttpd)) GTEST_SKIP() << "no lighttpd";
  if (!fs::exists("/usr/bin/chromedriver")) GTEST_SKIP() << "no chromedriver (chromium-driver)";
  site_.StartServer();
  testsupport::TempDir out("qp-browser-reply");
  const std::string page = site_.PageUrl("Year=2026&Month=4");
  const auto run = testsupport::RunCommand(std::string("timeout 240 /usr/bin/python3 '") +
                                           QP_BROWSER_REPLY + "' '" + page + "' 'm-1@x' '読者A' '" +
                                           "一行目\n1 < 2 & 3' '" + out.path().string() + "' 2>&1");
  ASSERT_EQ(run.status, 0) << run.out << site_.ErrorLog();
  const auto read = [&](const char* name) { return testsupport::ReadFile(out / name); };

  EXPECT_EQ(read("url.txt"), page + "#mm-1%40x");
  EXPECT_EQ(read("target_id.txt"), "mm-1@x");
  const std::string shown = read("target.txt");
  EXPECT_NE(shown.find("読者A"), std::string::npos) << shown;
  EXPECT_NE(shown.find("一行目\n1 < 2 & 3"), std::string::npos) << shown;
  EXPECT_NE(shown.find("コメント（1件）"), std::string::npos) << shown;
  const std::string source = read("source.html");
  EXPECT_NE(source.find("1 &lt; 2 &amp; 3"), std::string::npos);
  EXPECT_EQ(source.find("<script"), std::string::npos);
  // Not shown, and the keyboard goes from the text to the button past it.
  EXPECT_EQ(read("decoy.txt"), "displayed 0\nafter the text: button\n");

  const auto replies = comments::ReadReplies(commentFile());
  ASSERT_EQ(replies.size(), 1u) << site_.ErrorLog();
  EXPECT_EQ(replies[0].mailId, "m-1@x");
  EXPECT_EQ(replies[0].name, "読者A");
  EXPECT_EQ(replies[0].text, "一行目\n1 < 2 & 3");
  ASSERT_EQ(replies[0].headers.size(), 2u);
  EXPECT_EQ(replies[0].headers[0],
            (std::pair<std::string, std::string>{"REMOTE_ADDR", "127.0.0.1"}));
  EXPECT_NE(replies[0].headers[1].second.find("Chrome/"), std::string::npos)
      << replies[0].headers[1].second;
  EXPECT_EQ(site_.ErrorLog().find("reply refused"), std::string::npos) << site_.ErrorLog();
}

// Runs `body` in a child process and gives back the texts it returned, so
// that it may mount file systems in a mount namespace of its own, or become
// the web server's account, without changing the test's own process. The
// child asserts nothing; the test looks at what it returned.
std::vector<std::string> InChild(const std::function<std::vector<std::string>()>& body) {
  const auto run = testsupport::RunInChild(
      [&] {
        try {
          std::string out = "+";
          for (const std::string& text : body()) out += std::to_string(text.size()) + "\n" + text;
          return out;
        } catch (const std::exception& e) {
          return "!" + std::string(e.what());
        }
      },
      false);
  if (run.status != 0 || !run.out.starts_with("+"))
    throw std::runtime_error("the child failed: " + run.out);
  std::vector<std::string> texts;
  for (size_t at = 1; at < run.out.size();) {
    const size_t line = run.out.find('\n', at);
    const size_t size = std::stoul(run.out.substr(at, line - at));
    texts.push_back(run.out.substr(line + 1, size));
    at = line + 1 + size;
  }
  return texts;
}

// In the child: a mount namespace of its own, whose mounts nobody else sees.
void OwnMounts() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("no mount namespace: ") + std::strerror(errno));
}

void Mount(const fs::path& at, const char* options, unsigned long flags = 0) {
  if (mount("tmpfs", at.c_str(), "tmpfs", flags, options) != 0)
    throw std::runtime_error("cannot mount " + at.string() + ": " + std::strerror(errno));
}

// In the child: from root, the web server's account as Apache runs the page
// here (nobody, in the group of the site's files), owning the comment
// folder as the README's setup lets it write there; otherwise the account
// the test runs as.
void BecomeTheServer(const fs::path& root, const fs::path& commentDir) {
  if (geteuid() != 0) return;
  // It reaches the settings and the diary through the group, as the
  // server's account reaches a writer's files.
  fs::permissions(root, static_cast<fs::perms>(0750));
  if (chown(commentDir.c_str(), 65534, getegid()) != 0 || setgroups(0, nullptr) != 0 ||
      setuid(65534) != 0)
    throw std::runtime_error(std::string("cannot become nobody: ") + std::strerror(errno));
}

class FaultTest : public ReplyTest {
 protected:
  // Replies as a reader posts them, each from a freshly loaded page.
  void PostReplies(int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
      Reader reader;
      Get(reader);
      const Response r = Post(reader, {{"name", "読者" + std::to_string(i)},
                                       {"text", tag + " " + std::to_string(i) + " ①"}});
      if (r.status != 303)
        throw std::runtime_error("an earlier reply was refused (" + std::to_string(r.status) +
                                 "): " + r.logLine + r.body);
    }
  }
  // The answer to one more reply, as texts for the test to look at.
  std::vector<std::string> Refused() {
    Reader reader;
    Get(reader);
    const Response r = Post(reader, {{"name", "後の読者"}, {"text", "もう一つ"}});
    return {std::to_string(r.status), r.body, r.logLine};
  }
  // What the reader and the error log get when a reply cannot be stored,
  // and that the earlier replies are still there byte for byte.
  void ExpectTheReaderIsToldAndNothingIsLost(const std::vector<std::string>& seen,
                                             const std::string& logged) {
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "503");
    EXPECT_NE(seen[1].find("コメントを保存できませんでした"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("これまでのコメントは失われていません"), std::string::npos);
    // What to do: the form's token may be spent, so a fresh page is needed.
    EXPECT_NE(seen[1].find("ページを読み込み直して"), std::string::npos);
    EXPECT_NE(seen[1].find("<html lang=\"ja\""), std::string::npos) << seen[1];
    EXPECT_NE(seen[2].find("cannot store a reply"), std::string::npos) << seen[2];
    EXPECT_NE(seen[2].find(logged), std::string::npos) << seen[2];
    EXPECT_EQ(seen[2].find('\n'), std::string::npos) << seen[2];
    EXPECT_FALSE(seen[3].empty());
    EXPECT_EQ(seen[4], seen[3]) << "an earlier reply changed";
  }
};

// A comment file on a full file system: whether the record of spent tokens
// or the comment file itself is the write that fails, the reader is told,
// the error log gets its line, and the earlier replies stay as they were;
// once there is room again, replies are taken as before.
TEST_F(FaultTest, OnAFullDiskTheReaderIsToldAndNoEarlierReplyIsLost) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root (mount)";
  for (const char* session : {"1", "0"}) {
    SCOPED_TRACE(std::string("SpamChkUseSession ") + session);
    site_.Setting("SpamChkUseSession", session);
    const auto seen = InChild([&] {
      OwnMounts();
      Mount(commentDir(), "size=256k,mode=2770");
      PostReplies(3, "満杯の前");
      const std::string before = testsupport::ReadFile(commentFile());
      // Everything the file system has left goes to one file.
      const fs::path filler = commentDir() / "filler";
      const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      const int full = errno;
      close(fd);
      if (full != ENOSPC) throw std::runtime_error("the disk did not fill");
      std::vector<std::string> seen = Refused();
      seen.push_back(before);
      seen.push_back(testsupport::ReadFile(commentFile()));
      // No temporary file of the failed write stays behind.
      std::string leftovers;
      for (const auto& e : fs::directory_iterator(commentDir()))
        if (e.path().filename().string().find(".tmp.") != std::string::npos)
          leftovers += e.path().filename().string() + " ";
      seen.push_back(leftovers);
      // Room again: the page shows the earlier replies and takes one more.
      fs::remove(filler);
      Reader reader;
      seen.push_back(Get(reader).body);
      seen.push_back(std::to_string(Post(reader, {{"text", "空いた後"}}).status));
      seen.push_back(std::to_string(comments::ReadReplies(commentFile()).size()));
      return seen;
    });
    ASSERT_EQ(seen.size(), 9u);
    ExpectTheReaderIsToldAndNothingIsLost({seen.begin(), seen.begin() + 5},
                                          "No space left on device");
    EXPECT_EQ(seen[5], "");
    EXPECT_NE(seen[6].find("コメント（3件）"), std::string::npos);
    EXPECT_EQ(seen[7], "303");
    EXPECT_EQ(seen[8], "4");
  }
}

// A comment file that may not be written: the file alone read-only, its
// folder read-only (both for the web server's account), and, under root, a
// file system mounted read-only.
TEST_F(FaultTest, AReadOnlyFileOrFolderGivesTheReaderAnErrorAndKeepsEveryReply) {
  struct Row {
    const char* what;
    std::function<void()> makeReadOnly, undo;
    bool asServer, ownMount;
    const char* logged;
  };
  const std::vector<Row> rows = {
      {"the file read-only",
       [this] { fs::permissions(commentFile(), static_cast<fs::perms>(0444)); },
       [this] { fs::permissions(commentFile(), static_cast<fs::perms>(0644)); }, true, false,
       "Permission denied"},
      {"the folder read-only",
       [this] { fs::permissions(commentDir(), static_cast<fs::perms>(0555)); },
       [this] { fs::permissions(commentDir(), static_cast<fs::perms>(0770)); }, true, false,
       "Permission denied"},
      {"the file system read-only", [this] { Mount(commentDir(), "", MS_REMOUNT | MS_RDONLY); },
       [] {}, false, true, "Read-only file system"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.ownMount && geteuid() != 0) {
      std::cout << "not run without root (mount): " << row.what << "\n";
      continue;
    }
    fs::remove_all(commentDir());
    fs::create_directories(commentDir());
    fs::permissions(commentDir(), static_cast<fs::perms>(02770));
    const auto seen = InChild([&] {
      if (row.ownMount) {
        OwnMounts();
        Mount(commentDir(), "size=256k,mode=2770");
      }
      if (row.asServer) BecomeTheServer(site_.root(), commentDir());
      PostReplies(2, "読み取り専用の前");
      const std::string before = testsupport::ReadFile(commentFile());
      row.makeReadOnly();
      std::vector<std::string> seen = Refused();
      seen.push_back(before);
      seen.push_back(testsupport::ReadFile(commentFile()));
      Reader reader;
      seen.push_back(Get(reader).body);
      row.undo();
      return seen;
    });
    ASSERT_EQ(seen.size(), 6u);
    ExpectTheReaderIsToldAndNothingIsLost({seen.begin(), seen.begin() + 5}, row.logged);
    EXPECT_NE(seen[5].find("コメント（2件）"), std::string::npos);
  }
}

}  // namespace
}  // namespace webtest
