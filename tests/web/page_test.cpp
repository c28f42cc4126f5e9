// The page as the CGI program answers it, over a real hive, diary and
// attachment folder: which month it shows, what an entry looks like, the
// headers, and that it only ever reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <map>
#include <tuple>

#include "accounts.h"
#include "photos.h"
#include "pictures/pictures.h"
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

Response Get(const std::string& query) { return Answer({"GET", query, ""}); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

class PageTest : public ::testing::Test {
 protected:
  WebSite site_;
};

TEST_F(PageTest, TheQueryChoosesTheMonthAndAnythingElseGivesTheNewestAndSaysSo) {
  site_.WriteDiary({
      {.subject = "冬", .date = "2025/12/30 10:00:00", .mailId = "2"},
      {.subject = "春一", .date = "2026/04/01 09:00:00", .mailId = "4"},
      {.subject = "三月", .date = "2026/3/15 8:00:00", .mailId = "6"},  // arrived late, no zeros
      {.subject = "春二", .date = "2026/04/20 21:00:00", .mailId = "8"},
      {.subject = "日付なし", .mailId = "9"},
  });
  struct Row {
    const char* query;
    const char* heading;
    std::vector<std::string> ids;  // newest first
    const char* notice;            // nullptr: none
  };
  const std::string none = "年月の指定がないため";
  const std::string invalid = "指定された年月が正しくないため";
  const Row rows[] = {
      {"Year=2026&Month=4", "2026年4月", {"m8", "m4"}, nullptr},
      {"Year=2026&Month=3", "2026年3月", {"m6"}, nullptr},
      {"Year=2025&Month=12", "2025年12月", {"m2"}, nullptr},
      {"", "2026年4月", {"m8", "m4"}, none.c_str()},
      {"Year=2026&Month=13", "2026年4月", {"m8", "m4"}, invalid.c_str()},
      {"Year=abc&Month=4", "2026年4月", {"m8", "m4"}, invalid.c_str()},
      {"Month=4", "2026年4月", {"m8", "m4"}, invalid.c_str()},
      {"Year=2026&Month=5", "2026年5月", {}, "2026年5月の記事はありません"},
  };
  for (const auto& r : rows) {
    Response page = Get(r.query);
    ASSERT_EQ(page.status, 200) << r.query;
    EXPECT_NE(page.body.find(std::string("<h2>") + r.heading + "</h2>"), std::string::npos)
        << r.query;
    std::vector<std::string> ids;
    for (size_t p = 0; (p = page.body.find("<article id=\"", p)) != std::string::npos;) {
      p += 13;
      ids.push_back(page.body.substr(p, page.body.find('"', p) - p));
    }
    EXPECT_EQ(ids, r.ids) << r.query;
    if (r.notice)
      EXPECT_NE(page.body.find(r.notice), std::string::npos) << r.query;
    else
      EXPECT_EQ(page.body.find("class=\"notice\""), std::string::npos) << r.query;
  }
  // The months that hold entries, linked from every page; the shown one is
  // not a link to itself.
  Response march = Get("Year=2026&Month=3");
  EXPECT_NE(march.body.find("<a rel=\"prev\" href=\"?Year=2025&amp;Month=12\">"),
            std::string::npos);
  EXPECT_NE(march.body.find("<a rel=\"next\" href=\"?Year=2026&amp;Month=4\">"), std::string::npos);
  EXPECT_EQ(Count(march.body, "href=\"?Year="), 4u);  // prev, next, and the two others listed
  EXPECT_NE(march.body.find("aria-current=\"page\">2026年3月"), std::string::npos);
  // An empty month between two full ones still leads to both.
  Response may = Get("Year=2026&Month=1");
  EXPECT_NE(may.body.find("rel=\"prev\" href=\"?Year=2025&amp;Month=12\""), std::string::npos);
  EXPECT_NE(may.body.find("rel=\"next\" href=\"?Year=2026&amp;Month=3\""), std::string::npos);
}

// An entry whose subject element holds nothing is one the feed cannot
// list, but it is shown in its month, even alone there, as one without a
// subject; the month it makes is listed and leads to it.
TEST_F(PageTest, AnEntryWhoseSubjectHoldsNothingIsShownInItsMonth) {
  site_.WriteDiaryXml({
      EntryXml({.subject = "四月", .date = "2026/04/01 09:00:00", .mailId = "2"}),
      "<MailMessage><M_From>a@example.jp</M_From><M_Subject/><M_Date>2026/03/10 10:00:00"
      "</M_Date><M_body>件名のない記事</M_body><MailID>5</MailID></MailMessage>",
      "<MailMessage><M_Subject></M_Subject><M_Date>2026/03/11 10:00:00</M_Date>"
      "<M_body>もう一つ</M_body><MailID>7</MailID></MailMessage>",
  });
  Response april = Get("Year=2026&Month=4");
  EXPECT_NE(april.body.find("<a href=\"?Year=2026&amp;Month=3\">2026年3月</a>"), std::string::npos)
      << april.body;
  Response march = Get("Year=2026&Month=3");
  ASSERT_EQ(march.status, 200);
  const std::string& b = march.body;
  EXPECT_EQ(b.find("の記事はありません"), std::string::npos) << b;
  EXPECT_NE(b.find("<article id=\"m7\"><h3>(件名なし)</h3><p class=\"date\">2026/03/11 10:00:00"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("<article id=\"m5\"><h3>(件名なし)</h3><p class=\"date\">2026/03/10 10:00:00"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("件名のない記事"), std::string::npos) << b;
  EXPECT_LT(b.find("id=\"m7\""), b.find("id=\"m5\""));  // newest first
}

TEST_F(PageTest, AnEntryShowsItsTextEscapedWithItsBreaksAndItsFiles) {
  site_.Setting("ImageExtentions", "jpg, PNG ,gif");
  site_.WriteDiary({{
      .subject = "<b>花見</b> & \"団子\"",
      .date = "2026/04/05 12:00:00",
      .mailId = "42",
      .body = "桜が\r\n満開<script>alert(1)</script>\r\n\r\nでした",
      .files = {{"38.sakura.JPG", "sakura.JPG"},
                {"39.夜桜 1.png", "夜桜 1.png"},
                {"40.memo.pdf", "memo.pdf"},
                {"41.gone.jpg", "gone.jpg"},
                {"../../etc/passwd", "passwd"}},
  }});
  site_.Publish("38.sakura.JPG", "J");
  site_.Publish("39.夜桜 1.png", "P");
  site_.Publish("40.memo.pdf", "D");
  const std::string files = site_.Url("/Quillpost3/files/");
  Response page = Get("Year=2026&Month=4");
  const std::string& b = page.body;
  EXPECT_NE(b.find("<h3>&lt;b&gt;花見&lt;/b&gt; &amp; \"団子\"</h3>"), std::string::npos) << b;
  EXPECT_NE(b.find("桜が<br>満開&lt;script&gt;alert(1)&lt;/script&gt;<br><br>でした"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("<img src=\"" + files + "38.sakura.JPG\" alt=\"sakura.JPG\">"),
            std::string::npos);
  EXPECT_NE(b.find("<img src=\"" + files + "39.%E5%A4%9C%E6%A1%9C%201.png\" alt=\"夜桜 1.png\">"),
            std::string::npos);
  EXPECT_NE(b.find("<a href=\"" + files + "40.memo.pdf\" download>memo.pdf</a>"),
            std::string::npos);
  // What is not in the folder, or names something outside it, is no link.
  EXPECT_NE(b.find("<li>gone.jpg（ファイルがありません）</li>"), std::string::npos);
  EXPECT_NE(b.find("<li>passwd（ファイルがありません）</li>"), std::string::npos);
  EXPECT_EQ(Count(b, "<img "), 2u);
  EXPECT_EQ(b.find("<script"), std::string::npos);
}

// A picture with its web sizes is its large copy, with the small one for a
// narrow screen and the large one's size, linked to the original, and loads
// lazily below the first entry; one without copies, or whose copies are not
// all there, is the original as before. A copy made changes the page.
TEST_F(PageTest, APictureWithWebSizesShowsItsCopiesAndOneWithoutShowsTheOriginal) {
  site_.Setting("ImageExtentions", "jpg");
  const fs::path files = site_.files(), sized = files / pictures::kSizedFolder;
  fs::create_directories(files);
  photos::Write({.width = 2400, .height = 1200}, files / "5.wide photo.jpg");
  photos::Write({.width = 1200, .height = 2400}, files / "6.tall.jpg");
  photos::Write({.width = 400, .height = 300}, files / "7.small.jpg");  // smaller than both sizes
  photos::Write({.width = 2000, .height = 1000}, files / "8.plain.jpg");
  photos::Write({.width = 2000, .height = 1000}, files / "9.half.jpg");
  for (const char* name : {"5.wide photo.jpg", "6.tall.jpg", "7.small.jpg", "9.half.jpg"})
    ASSERT_EQ(pictures::MakeWebSizes(files / name, sized).outcome, pictures::Sized::kMade) << name;
  fs::remove(sized / "9.half.jpg.480.jpg");
  site_.WriteDiary({
      {.subject = "old",
       .date = "2026/04/05 12:00:00",
       .mailId = "1",
       .files = {{"6.tall.jpg", "tall.jpg"},
                 {"7.small.jpg", "small.jpg"},
                 {"8.plain.jpg", "plain.jpg"},
                 {"9.half.jpg", "half.jpg"}}},
      {.subject = "new",
       .date = "2026/04/06 12:00:00",
       .mailId = "2",
       .files = {{"5.wide photo.jpg", "wide photo.jpg"}}},
  });
  const std::string f = site_.Url("/Quillpost3/files/"), s = f + "sized/";
  const std::string b = Get("Year=2026&Month=4").body;
  const std::vector<std::string> expected = {
      // The first entry's picture loads at once.
      "<figure><a href=\"" + f + "5.wide%20photo.jpg\"><img src=\"" + s +
          "5.wide%20photo.jpg.1600.jpg\" srcset=\"" + s + "5.wide%20photo.jpg.480.jpg 480w, " + s +
          "5.wide%20photo.jpg.1600.jpg 1600w\" sizes=\"(max-width: 48em) 100vw, 46em\" "
          "width=\"1600\" height=\"800\" alt=\"wide photo.jpg\"></a></figure>",
      // The widths are the copies' own.
      "<figure><a href=\"" + f + "6.tall.jpg\"><img src=\"" + s +
          "6.tall.jpg.1600.jpg\" srcset=\"" + s + "6.tall.jpg.480.jpg 240w, " + s +
          "6.tall.jpg.1600.jpg 800w\" sizes=\"(max-width: 48em) 100vw, 46em\" width=\"800\" "
          "height=\"1600\" alt=\"tall.jpg\" loading=\"lazy\"></a></figure>",
      // Two copies of one width are one candidate.
      "<figure><a href=\"" + f + "7.small.jpg\"><img src=\"" + s +
          "7.small.jpg.1600.jpg\" srcset=\"" + s +
          "7.small.jpg.1600.jpg 400w\" sizes=\"(max-width: 48em) 100vw, 46em\" width=\"400\" "
          "height=\"300\" alt=\"small.jpg\" loading=\"lazy\"></a></figure>",
      "<figure><img src=\"" + f + "8.plain.jpg\" alt=\"plain.jpg\" loading=\"lazy\"></figure>",
      "<figure><img src=\"" + f + "9.half.jpg\" alt=\"half.jpg\" loading=\"lazy\"></figure>",
  };
  for (const std::string& e : expected) EXPECT_NE(b.find(e), std::string::npos) << e << "\n" << b;
  EXPECT_EQ(Count(b, "<img "), 5u);

  // The copies are made after the diary is saved: the page then differs
  // from the one a reader kept.
  const time_t saved = 1775000000;
  for (const fs::path& p : {site_.diary(), site_.root() / "prefix" / "hive.sqlite", sized}) {
    utimbuf times{saved, saved};
    ASSERT_EQ(utime(p.c_str(), &times), 0) << p;
  }
  EXPECT_EQ(Answer({"GET", "", web::FormatHttpDate(saved)}).status, 304);
  ASSERT_EQ(pictures::MakeWebSizes(files / "8.plain.jpg", sized).outcome, pictures::Sized::kMade);
  const Response made = Answer({"GET", "Year=2026&Month=4", web::FormatHttpDate(saved)});
  EXPECT_EQ(made.status, 200);
  EXPECT_NE(made.body.find("<img src=\"" + s + "8.plain.jpg.1600.jpg\""), std::string::npos);
}

TEST_F(PageTest, HtmlBodiesGoThroughTheAllowListOnlyWhenAllowed) {
  site_.WriteDiary({{.subject = "html",
                     .date = "2026/04/05 12:00:00",
                     .mailId = "7",
                     .body = "<p onclick=\"x()\">段落</p><script>alert(1)</script>"
                             "<a href=\"javascript:alert(1)\">link</a>\r\n二行目"}});
  Response plain = Get("Year=2026&Month=4");
  EXPECT_NE(plain.body.find("&lt;p onclick=\"x()\"&gt;段落&lt;/p&gt;"), std::string::npos)
      << plain.body;

  site_.Setting("AllowHTMLMail", "1");
  Response html = Get("Year=2026&Month=4");
  EXPECT_NE(html.body.find("<p>段落</p>"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("<a rel=\"nofollow noopener noreferrer\">link</a><br>二行目"),
            std::string::npos)
      << html.body;
  for (const char* bad : {"<script", "onclick", "javascript:"})
    EXPECT_EQ(html.body.find(bad), std::string::npos) << bad;
}

TEST_F(PageTest, HeadersGuardThePageAndCachingFollowsTheFiles) {
  site_.WriteDiary({{.subject = "a", .date = "2026/04/05 12:00:00", .mailId = "1"}});
  const time_t diaryTime = 1775000000, hiveTime = 1774000000;
  for (auto [file, t] : {std::pair{site_.diary(), diaryTime},
                         std::pair{site_.root() / "prefix" / "hive.sqlite", hiveTime}}) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(file.c_str(), &times), 0) << file;
  }
  Response page = Get("");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(Header(page, "X-Content-Type-Options"), "nosniff");
  const std::string csp = Header(page, "Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("img-src 'self' http://127.0.0.1:" + std::to_string(site_.port()) + ";"),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("script-src"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  EXPECT_EQ(Header(page, "Last-Modified"), web::FormatHttpDate(diaryTime));

  struct Row {
    std::string since;
    int status;
  };
  const Row rows[] = {
      {web::FormatHttpDate(diaryTime), 304},
      {web::FormatHttpDate(diaryTime + 3600), 304},
      {web::FormatHttpDate(diaryTime - 1), 200},
      {"garbage", 200},
      {web::FormatHttpDate(diaryTime) + "\r\nX-Evil: 1", 200},
  };
  for (const auto& r : rows) {
    Response again = Answer({"GET", "", r.since});
    EXPECT_EQ(again.status, r.status) << r.since;
    if (r.status == 304) {
      EXPECT_TRUE(again.body.empty());
    }
  }
  // A settings change (a new title) shows although the diary stayed.
  site_.Setting("thisisTitle", "新しい題");
  Response retitled = Answer({"GET", "", web::FormatHttpDate(diaryTime)});
  EXPECT_EQ(retitled.status, 200);
  EXPECT_NE(retitled.body.find("<title>新しい題</title>"), std::string::npos);
}

TEST_F(PageTest, OnlyGetAndHeadAreAnswered) {
  site_.WriteDiary({{.subject = "a", .date = "2026/04/05 12:00:00", .mailId = "1"}});
  Response get = Get("Year=2026&Month=4");
  Response head = Answer({"HEAD", "Year=2026&Month=4", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_TRUE(head.body.empty());
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get", ""}) {
    Response r = Answer({method, "Year=2026&Month=4", ""});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(Header(r, "Allow"), "GET, HEAD") << method;
    EXPECT_TRUE(r.body.empty()) << method;
  }
  EXPECT_EQ(web::CgiText(Answer({"POST", "", ""})).rfind("Status: 405 Method Not Allowed\r\n", 0),
            0u);
}

TEST_F(PageTest, AMissingDiaryIsAnEmptyDiaryAndABrokenOneAnErrorThatNamesNoPath) {
  Response empty = Get("");
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("記事はまだありません"), std::string::npos);

  testsupport::WriteFile(site_.diary(),
                         "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument><Mail");
  Response broken = Get("");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("日記を読み込めませんでした"), std::string::npos);
  EXPECT_EQ(broken.body.find(site_.diary().string()), std::string::npos);
  EXPECT_NE(broken.logLine.find(site_.diary().string()), std::string::npos) << broken.logLine;
}

// Everything below `root` readable by every account, nothing writable but
// by the owner.
void OpenToEveryAccount(const fs::path& root) {
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
  const auto enterable =
      readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  for (const auto& e : fs::recursive_directory_iterator(root))
    fs::permissions(e.path(), e.is_directory() ? enterable : readable);
  fs::permissions(root, enterable);
}

// Every file and folder with its mode, size and modification time.
std::map<std::string, std::tuple<mode_t, uintmax_t, int64_t>> Snapshot(const fs::path& root) {
  std::map<std::string, std::tuple<mode_t, uintmax_t, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    out[e.path().string()] = {st.st_mode, static_cast<uintmax_t>(st.st_size),
                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST_F(PageTest, ThePageOnlyReadsAndWorksForAnAccountThatMayOnlyRead) {
  site_.WriteDiary({{.subject = "読むだけ",
                     .date = "2026/04/05 12:00:00",
                     .mailId = "3",
                     .files = {{"1.a.jpg", "a.jpg"}}}});
  site_.Publish("1.a.jpg", "J");
  // Everything readable by every account, nothing writable but by the owner
  // (looser than the program leaves the hive, which the page must not mend).
  OpenToEveryAccount(site_.root());

  // The program itself, a new process for each request as under the server.
  const auto before = Snapshot(site_.root());
  for (const char* request : {"GET ''", "GET 'Year=2026&Month=4'", "GET 'Year=x'", "HEAD ''"}) {
    const std::string r(request);
    auto run =
        testsupport::RunCommand("REQUEST_METHOD=" + r.substr(0, r.find(' ')) +
                                " QUERY_STRING=" + r.substr(r.find(' ') + 1) + " '" +
                                (testsupport::BinDir() / "quillpost3-display").string() + "'");
    EXPECT_EQ(run.out.rfind("Status: 200 OK\r\n", 0), 0u) << request << run.out;
  }
  EXPECT_EQ(Snapshot(site_.root()), before);

  // As the web server's account, which may write nothing there.
  auto r = testsupport::RunInChild(
      [] {
        Response page = Get("Year=2026&Month=4");
        return std::to_string(page.status) + " " +
               (page.body.find("読むだけ") != std::string::npos ? "shown" : "missing") + " " +
               (page.body.find("<img ") != std::string::npos ? "picture" : "no picture");
      },
      true);
  EXPECT_EQ(r.out, "200 shown picture");
  EXPECT_EQ(Snapshot(site_.root()), before);
}

// The hive as the program leaves it (0640 in a 0750 folder) and given to
// the web server's group: an account in that group reads the settings
// through the program itself, one outside it is told the hive cannot be
// read; neither changes a file, a mode or a time.
TEST_F(PageTest, TheWebServersGroupReadsTheSettingsThroughTheGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another account needs root";
  const auto group = platformtest::SecondGroup();
  ASSERT_TRUE(group);
  site_.WriteDiary({{.subject = "群れ", .date = "2026/04/05 12:00:00", .mailId = "3"}});
  OpenToEveryAccount(site_.root());
  const fs::path prefix = site_.root() / "prefix", hive = prefix / "hive.sqlite";
  ASSERT_EQ(::chown(prefix.c_str(), static_cast<uid_t>(-1), *group), 0);
  ASSERT_EQ(::chown(hive.c_str(), static_cast<uid_t>(-1), *group), 0);
  ASSERT_EQ(::chmod(prefix.c_str(), 02750), 0);
  ASSERT_EQ(::chmod(hive.c_str(), 0640), 0);

  const auto before = Snapshot(site_.root());
  const std::string program = (testsupport::BinDir() / "quillpost3-display").string();
  auto get = [&] {
    auto run = testsupport::RunCommand("REQUEST_METHOD=GET QUERY_STRING='Year=2026&Month=4' '" +
                                       program + "' 2>&1");
    return run.out;
  };
  const uid_t other = platformtest::kOtherAccount;
  const std::string member = platformtest::RunAs(other, other, {*group}, get);
  EXPECT_EQ(member.rfind("Status: 200 OK\r\n", 0), 0u) << member;
  EXPECT_NE(member.find("群れ"), std::string::npos) << member;
  const std::string outsider = platformtest::RunAs(other, other, {}, get);
  EXPECT_EQ(outsider.rfind("Status: 500", 0), 0u) << outsider;
  EXPECT_NE(outsider.find("cannot read the settings: cannot open the hive " + hive.string() +
                          " for reading: Permission denied"),
            std::string::npos)
      << outsider;
  EXPECT_EQ(Snapshot(site_.root()), before);
}

TEST(HttpDateTest, ReadsTheThreeFormsAndNothingElse) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(web::FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Row {
    const char* text;
    time_t value;
  };
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", -1},
      {"Sun, 06 Nov 1994 08:49:37", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"", -1},
      {"1994-11-06T08:49:37Z", -1},
      // Fields out of range are refused, not carried into the next one.
      {"Thu, 01 Jan 1970 00:00:-5 GMT", -1},
      {"Thu, 01 Jan 1970 -1:00:00 GMT", -1},
      {"Thu, 31 Feb 2000 00:00:00 GMT", -1},
      {"Thu, 29 Feb 2001 00:00:00 GMT", -1},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
  };
  for (const auto& r : rows) EXPECT_EQ(web::ParseHttpDate(r.text), r.value) << r.text;
}

}  // namespace
}  // namespace webtest
