// The page through the real lighttpd and the real Apache, each with its
// configuration from dist/, read by Debian's chromium, headless: what a
// reader's browser builds from it, which requests it makes, and what the
// security policy lets through. Every case runs against both servers.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstring>
#include <functional>

#include "automation/create.h"
#include "diary_files.h"
#include "photos.h"
#include "pictures/pictures.h"
#include "testsupport/prefix.h"
#include "web_site.h"

namespace webtest {
namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Picture(const char* format, QColor color) {
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(color);
  // A folder of its own: the same case runs against each server at once.
  testsupport::TempDir dir("qp-web-picture");
  const fs::path tmp = dir / ("picture." + std::string(format));
  EXPECT_TRUE(image.save(QString::fromStdString(tmp.string()), format));
  return testsupport::ReadFile(tmp);
}

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
};

// The DOM chromium printed, taken apart by an HTML parser: every element
// with its attributes and its own text.
std::vector<Element> Elements(const std::string& dom) {
  std::vector<Element> out;
  xmlDoc* doc = htmlReadMemory(
      dom.data(), static_cast<int>(dom.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  std::function<void(xmlNode*)> walk = [&](xmlNode* n) {
    for (; n; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) {
        Element e;
        e.name = reinterpret_cast<const char*>(n->name);
        for (xmlAttr* a = n->properties; a; a = a->next) {
          xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
          e.attributes.emplace_back(reinterpret_cast<const char*>(a->name),
                                    v ? reinterpret_cast<const char*>(v) : "");
          xmlFree(v);
        }
        for (xmlNode* c = n->children; c; c = c->next)
          if (c->type == XML_TEXT_NODE && c->content)
            e.text += reinterpret_cast<const char*>(c->content);
        out.push_back(std::move(e));
      }
      walk(n->children);
    }
  };
  walk(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  return out;
}

std::string Attr(const Element& e, const std::string& name) {
  for (const auto& [n, v] : e.attributes)
    if (n == name) return v;
  return {};
}

std::vector<std::string> All(const std::vector<Element>& dom, const std::string& element,
                             const std::string& attribute) {
  std::vector<std::string> out;
  for (const auto& e : dom)
    if (e.name == element && !Attr(e, attribute).empty()) out.push_back(Attr(e, attribute));
  return out;
}

std::vector<std::string> PolicyReports(const BrowserRun& run) {
  std::vector<std::string> out;
  for (const auto& line : run.console)
    if (line.find("Content Security Policy") != std::string::npos) out.push_back(line);
  return out;
}

class BrowserTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (!Installed(GetParam()))
      GTEST_SKIP() << ServerName(GetParam()) << " is not installed (scripts/packages-test.txt)";
  }
  WebSite site_{GetParam()};
};

// The headers and the body of one answer, as curl gave them.
struct Answer {
  std::string head, body;
};
Answer Fetch(const std::string& url) {
  const std::string out = testsupport::RunCommand("curl -s -D - " + Quote(url)).out;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

TEST_P(BrowserTest, AMonthPageShowsItsEntriesAndPicturesAndLeadsToTheOtherMonths) {
  const std::string png = Picture("PNG", QColor(200, 40, 90));
  const std::string jpg = Picture("JPG", QColor(40, 160, 90));
  site_.WriteDiary({
      {.subject = "三月", .date = "2026/03/30 10:00:00", .mailId = "2"},
      {.subject = "花見",
       .date = "2026/04/05 12:00:00",
       .mailId = "5",
       .body = "桜が満開\r\nでした",
       .files = {{"3.sakura.png", "sakura.png"}, {"4.夜桜.JPG", "夜桜.JPG"}}},
      {.subject = "書類",
       .date = "2026/04/06 08:00:00",
       .mailId = "7",
       .files = {{"6.memo.txt", "memo.txt"}}},
      {.subject = "五月", .date = "2026/05/01 09:00:00", .mailId = "8"},
  });
  site_.Publish("3.sakura.png", png);
  site_.Publish("4.夜桜.JPG", jpg);
  site_.Publish("6.memo.txt", "memo");
  site_.StartServer();

  BrowserRun run = DumpDom(site_.PageUrl("Year=2026&Month=4"));
  ASSERT_EQ(run.status, 0) << run.out;
  auto dom = Elements(run.out);
  EXPECT_EQ(All(dom, "article", "id"), (std::vector<std::string>{"m7", "m5"}));
  const std::string files = site_.Url("/Quillpost3/files/");
  EXPECT_EQ(All(dom, "img", "src"),
            (std::vector<std::string>{files + "3.sakura.png", files + "4.%E5%A4%9C%E6%A1%9C.JPG"}));
  std::vector<std::string> links = All(dom, "a", "href");
  EXPECT_EQ(links, (std::vector<std::string>{"?Year=2026&Month=3", "?Year=2026&Month=5",
                                             files + "6.memo.txt", "?Year=2026&Month=5",
                                             "?Year=2026&Month=3"}));
  EXPECT_EQ(All(dom, "link", "href"), std::vector<std::string>{"rss.xml"});
  EXPECT_EQ(All(dom, "title", "lang"), std::vector<std::string>{});
  bool title = false;
  for (const auto& e : dom) title |= e.name == "title" && e.text == "桜の日記";
  EXPECT_TRUE(title);

  // Both pictures were fetched whole and none was refused by the policy.
  site_.StopServer();  // the server writes its access log out as it stops
  const auto log = site_.AccessLog();
  for (const auto& [path, bytes] :
       {std::pair{"/Quillpost3/files/3.sakura.png", png.size()},
        std::pair{"/Quillpost3/files/4.%E5%A4%9C%E6%A1%9C.JPG", jpg.size()}})
    EXPECT_NE(std::find(log.begin(), log.end(), "200 " + std::to_string(bytes) + " " + path),
              log.end())
        << path << "\n"
        << testing::PrintToString(log);
  EXPECT_EQ(PolicyReports(run), std::vector<std::string>{});

  // The month links lead on: the next month's page is the May one.
  site_.StartServer();
  BrowserRun may = DumpDom(site_.PageUrl("Year=2026&Month=5"));
  EXPECT_EQ(All(Elements(may.out), "article", "id"), std::vector<std::string>{"m8"});
}

// A picture with its web sizes: a narrow screen fetches the small copy, a
// wide one the large copy, neither the original; the record beside the
// copies and a copy being written are not served.
TEST_P(BrowserTest, APictureWithWebSizesIsFetchedAsTheCopyThatFitsTheScreen) {
  site_.Setting("ImageExtentions", "jpg");
  const fs::path files = site_.files(), sized = files / pictures::kSizedFolder;
  fs::create_directories(files);
  photos::Write({.width = 3000, .height = 2000}, files / "3.花火.jpg");
  const pictures::SizesResult made = pictures::MakeWebSizes(files / "3.花火.jpg", sized);
  ASSERT_EQ(made.outcome, pictures::Sized::kMade) << made.detail;
  ASSERT_EQ(made.copies.size(), 2u);
  testsupport::WriteFile(sized / ".quillpost3-pictures-x.jpg", "half a copy");
  site_.WriteDiary({{.subject = "花火",
                     .date = "2026/08/01 20:00:00",
                     .mailId = "4",
                     .files = {{"3.花火.jpg", "花火.jpg"}}}});
  const std::string page = site_.PageUrl("Year=2026&Month=8");
  const std::string folder = "/Quillpost3/files/sized/";
  const std::string encoded = "3.%E8%8A%B1%E7%81%AB.jpg";
  // Headless chromium's window is at least 500 pixels wide, wider than the
  // small copy: a screen of fewer pixels than the column's is one of a scale
  // below 1 (the column of 736 CSS pixels is 368 pixels of the screen).
  struct Row {
    const char* scale;
    std::string fetched;
  };
  const Row rows[] = {{"0.5", folder + encoded + ".480.jpg"},
                      {"1", folder + encoded + ".1600.jpg"}};
  size_t seen = 0;  // the lines of the access log before this row's
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scale);
    site_.StartServer();
    BrowserRun run =
        Chromium({"--window-size=1280,900", std::string("--force-device-scale-factor=") + r.scale,
                  "--dump-dom", page});
    ASSERT_EQ(run.status, 0) << run.out;
    auto dom = Elements(run.out);
    EXPECT_EQ(All(dom, "img", "width"), std::vector<std::string>{"1600"});
    EXPECT_EQ(All(dom, "img", "height"), std::vector<std::string>{"1067"});
    site_.StopServer();
    const auto log = site_.AccessLog();
    std::vector<std::string> pictures;
    for (size_t i = seen; i < log.size(); ++i)
      if (log[i].find("/files/") != std::string::npos) pictures.push_back(log[i]);
    seen = log.size();
    EXPECT_EQ(pictures.size(), 1u) << testing::PrintToString(pictures);
    const auto fetched = std::find_if(pictures.begin(), pictures.end(), [&](const std::string& l) {
      return l.starts_with("200 ") && l.ends_with(" " + r.fetched);
    });
    EXPECT_NE(fetched, pictures.end()) << testing::PrintToString(pictures);
    for (const std::string& l : pictures)
      EXPECT_EQ(l.find("/files/" + encoded), std::string::npos)
          << "the original was fetched: " << l;
    EXPECT_EQ(PolicyReports(run), std::vector<std::string>{});
  }
  site_.StartServer();
  for (const std::string& refused :
       {folder + "3.%E8%8A%B1%E7%81%AB.jpg.sizes", folder + ".quillpost3-pictures-x.jpg"}) {
    const Answer a = Fetch(site_.Url(refused));
    EXPECT_EQ(a.head.rfind("HTTP/1.1 403", 0), 0u) << refused << a.head;
  }
  const Answer copy = Fetch(site_.Url(folder + encoded + ".480.jpg"));
  EXPECT_EQ(copy.head.rfind("HTTP/1.1 200", 0), 0u) << copy.head;
  EXPECT_NE(copy.head.find("Content-Type: image/jpeg"), std::string::npos) << copy.head;
}

TEST_P(BrowserTest, TheServerSendsTheHeadersCachingAndMethodsThroughCgi) {
  site_.WriteDiary({{.subject = "a", .date = "2026/04/05 12:00:00", .mailId = "1"}});
  testsupport::WriteFile(site_.feed(), "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><rdf/>");
  site_.StartServer();
  auto curl = [&](const std::string& args) {
    return testsupport::RunCommand("curl -s -o /dev/null -D - " + args + " 2>&1").out;
  };
  const std::string page = curl(Quote(site_.PageUrl()));
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << page;
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos) << page;
  const size_t lm = page.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << page;
  const std::string since = page.substr(lm + 15, page.find('\r', lm) - lm - 15);
  EXPECT_NE(curl("-H " + Quote("If-Modified-Since: " + since) + " " + Quote(site_.PageUrl()))
                .find("HTTP/1.1 304"),
            std::string::npos);
  EXPECT_NE(curl("-I " + Quote(site_.PageUrl())).find("HTTP/1.1 200"), std::string::npos);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const std::string r = curl(std::string("-X ") + method + " -d x " + Quote(site_.PageUrl()));
    EXPECT_NE(r.find("HTTP/1.1 405"), std::string::npos) << method << r;
    EXPECT_NE(r.find("Allow: GET, HEAD"), std::string::npos) << method << r;
  }
  // The feed beside the page, named as the page's link names it.
  const std::string feed = curl(Quote(site_.Url("/Quillpost3/rss.xml")));
  EXPECT_NE(feed.find("Content-Type: application/rss+xml"), std::string::npos) << feed;
}

// Whatever its name, a file a mail brought is served as the bytes it holds,
// as a download: not run (a CGI script with its execute bit, the names the
// server's other sections give to CGI, PHP and WSGI), not included, not
// rendered; dot-files, symbolic links and the listing are not served.
TEST_P(BrowserTest, WhatAMailBringsIntoThePublishedFolderIsNeverRunOrRendered) {
  const std::string script = "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho RAN\n";
  struct Row {
    std::string name, bytes;
  };
  const Row downloads[] = {
      {"1.page.html", "<script>alert(1)</script>"},
      {"2.pic.svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>"},
      {"3.x.php", "<?php system('id'); ?>"},
      {"4.noext", "data"},
      {"6.x.phtml", "<?php echo 'RAN'; ?>"},
      {"7.x.cgi", script},
      {"8.x.shtml", "<!--#echo var=\"DOCUMENT_NAME\" --><!--#exec cmd=\"id\" -->"},
      {"9.x.wsgi", script},
      {"10.x.PHP", script},
  };
  for (const auto& d : downloads) site_.Publish(d.name, d.bytes);
  for (const char* runnable : {"3.x.php", "6.x.phtml", "7.x.cgi", "9.x.wsgi", "10.x.PHP"})
    fs::permissions(site_.files() / runnable,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  site_.Publish(".htaccess", "Options +ExecCGI\nAddHandler cgi-script .noext\n");
  fs::create_symlink("/etc/passwd", site_.files() / "5.link.jpg");
  site_.StartServer();

  for (const auto& d : downloads) {
    SCOPED_TRACE(d.name);
    const Answer a = Fetch(site_.Url("/Quillpost3/files/") + d.name);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200", 0), 0u) << a.head;
    EXPECT_EQ(a.body, d.bytes);
    EXPECT_NE(a.head.find("Content-Type: application/octet-stream"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("Content-Disposition: attachment"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("sandbox"), std::string::npos) << a.head;
  }
  for (const char* refused : {".htaccess", "5.link.jpg"}) {
    const Answer a = Fetch(site_.Url("/Quillpost3/files/") + refused);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 403", 0), 0u) << refused << a.head;
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << refused;
  }
  // No listing: the folder itself is refused (lighttpd) or not found
  // (Apache), and names none of its files.
  const Answer listing = Fetch(site_.Url("/Quillpost3/files/"));
  EXPECT_TRUE(listing.head.rfind("HTTP/1.1 403", 0) == 0 ||
              listing.head.rfind("HTTP/1.1 404", 0) == 0)
      << listing.head;
  EXPECT_EQ(listing.body.find("page.html"), std::string::npos) << listing.body;
  // Pictures and .txt keep their types.
  site_.Publish("11.photo.JPG", "jpeg bytes");
  site_.Publish("12.memo.txt", "memo");
  const Answer picture = Fetch(site_.Url("/Quillpost3/files/11.photo.JPG"));
  EXPECT_NE(picture.head.find("Content-Type: image/jpeg"), std::string::npos) << picture.head;
  EXPECT_EQ(picture.head.find("Content-Disposition"), std::string::npos) << picture.head;
  const Answer memo = Fetch(site_.Url("/Quillpost3/files/12.memo.txt"));
  EXPECT_NE(memo.head.find("Content-Type: text/plain"), std::string::npos) << memo.head;
}

// Why a page failed reaches the server's error log, not only the reader's
// status 500.
TEST_P(BrowserTest, WhatTheDisplayProgramSaysOnStandardErrorReachesTheServersErrorLog) {
  fs::remove(site_.root() / "prefix" / "hive.sqlite");
  site_.StartServer();
  const Answer a = Fetch(site_.PageUrl());
  EXPECT_EQ(a.head.rfind("HTTP/1.1 500", 0), 0u) << a.head;
  const std::string said = "Quillpost3 display: cannot read the settings: cannot open the hive " +
                           (site_.root() / "prefix" / "hive.sqlite").string();
  site_.StopServer();
  EXPECT_NE(site_.ErrorLog().find(said), std::string::npos) << site_.ErrorLog();
}

TEST_P(BrowserTest, HostileEntriesRenderInert) {
  site_.Setting("AllowHTMLMail", "1");
  const std::string png = Picture("PNG", QColor(10, 10, 200));
  const std::string markupName = "\"><img src=x onerror=alert(3)>.png";
  site_.WriteDiary({
      {.subject = "<script>alert(1)</script><img src=x onerror=alert(2)>",
       .date = "2026/04/05 12:00:00",
       .mailId = "9",
       .body =
           "<p onclick=\"alert(4)\" onmouseover=alert(5) style=\"background:url(javascript:x)\">"
           "本文</p><script>alert(6)</script><img src=x onerror=alert(7)>"
           "<svg onload=alert(8)><circle/></svg><iframe srcdoc=\"<script>alert(9)</script>\">"
           "</iframe><a href=\"javascript:alert(10)\">a</a><a href=\" JaVa&#x09;ScRiPt:alert(11)\">"
           "b</a><a href=\"data:text/html,<script>alert(12)</script>\">c</a>"
           "<a href=\"https://example.jp/\" onclick=\"alert(13)\">d</a>"
           "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(14)\">"
           "<form action=\"javascript:alert(15)\"><button>e</button></form>"
           "<object data=\"x.swf\"></object><embed src=\"x.swf\"><base href=\"javascript:/\">"
           "<div id=\"m1\" class=\"x\">clobber</div><style>*{display:none}</style>",
       .files = {{"8." + markupName, markupName}}},
      {.subject = "anchor", .date = "2026/04/01 12:00:00", .mailId = "1"},
  });
  site_.Publish("8." + markupName, png);
  site_.StartServer();

  BrowserRun run = DumpDom(site_.PageUrl("Year=2026&Month=4"));
  ASSERT_EQ(run.status, 0);
  auto dom = Elements(run.out);
  for (const auto& e : dom) {
    for (const char* banned :
         {"script", "iframe", "svg", "object", "embed", "form", "button", "base", "meta"})
      if (e.name == banned && !(e.name == "meta" && Attr(e, "http-equiv").empty()))
        ADD_FAILURE() << "<" << e.name << "> in the DOM";
    for (const auto& [name, value] : e.attributes) {
      EXPECT_FALSE(name.rfind("on", 0) == 0) << e.name << " " << name << "=" << value;
      EXPECT_NE(name, "style") << e.name;
      if (name == "href" || name == "src") {
        const bool ours = value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0 ||
                          value.rfind("?Year=", 0) == 0 || value == "rss.xml";
        EXPECT_TRUE(ours) << e.name << " " << name << "=" << value;
      }
    }
  }
  // The mail's element with id m1 did not take the other entry's anchor.
  EXPECT_EQ(All(dom, "article", "id"), (std::vector<std::string>{"m1", "m9"}));
  EXPECT_EQ(All(dom, "div", "id"), std::vector<std::string>{});
  // Markup in a subject and a file name is text to read.
  bool subject = false, fileName = false;
  for (const auto& e : dom) {
    subject |= e.name == "h3" && e.text == "<script>alert(1)</script><img src=x onerror=alert(2)>";
    fileName |= e.name == "img" && Attr(e, "alt") == markupName;
  }
  EXPECT_TRUE(subject);
  EXPECT_TRUE(fileName);
  // Nothing even tried to run.
  EXPECT_EQ(PolicyReports(run), std::vector<std::string>{});
}

TEST_P(BrowserTest, AFeedLinkLandsOnItsEntry) {
  std::vector<EntryToWrite> entries;
  std::string longBody;
  for (int line = 0; line < 4; ++line) longBody += "長い本文の一行です。\r\n";
  for (int i = 1; i <= 30; ++i)
    entries.push_back({.subject = "記事" + std::to_string(i),
                       .date = "2026/04/" + std::to_string(i) + " 12:00:00",
                       .mailId = std::to_string(i * 2),
                       .body = longBody});
  site_.WriteDiary(entries);
  // The feed as the program builds it, from the same diary and WebURL.
  ASSERT_TRUE(testsupport::RegisterServer("libQuillpostDLL.so"));
  auto activeX = automation::CreateObject("QuillpostDLL.ActiveX");
  diarytest::CreateFeed(*activeX, site_.feed(), site_.diary(), "桜の日記", site_.PageUrl(), "M_",
                        automation::Variant("10"));
  const auto feed = diarytest::ReadFeed(site_.feed());
  std::string link;
  for (const auto& item : feed.items)
    if (item.title == "記事25") link = item.link;
  // The month as the date has it: the feed adds and removes no zeros.
  ASSERT_EQ(link, site_.PageUrl("Year=2026&Month=04") + "#m50");
  site_.StartServer();

  auto dom = Elements(DumpDom(link).out);
  size_t anchors = 0;
  for (const auto& e : dom) anchors += Attr(e, "id") == "m50";
  EXPECT_EQ(anchors, 1u);

  // The browser takes that entry as the link's target (the page marks it).
  // A window taller than the page shows where: its band begins at the
  // sixth entry's top border (newest first: 記事30 ... 記事25).
  const QRgb mark = qRgb(0xff, 0xf3, 0xc4), border = qRgb(0xcc, 0xcc, 0xcc);
  struct Shot {
    std::vector<int> marked;
    std::vector<int> borders;
  };
  auto shoot = [&](const std::string& url) {
    testsupport::TempDir dir("qp-shot");
    const fs::path png = dir / "shot.png";
    EXPECT_EQ(Screenshot(url, png, 800, 9000).status, 0);
    QImage image(QString::fromStdString(png.string()));
    EXPECT_FALSE(image.isNull());
    Shot shot;
    for (int y = 0; y < image.height(); ++y) {
      QRgb p = image.pixel(image.width() / 2, y);
      if (p == mark) shot.marked.push_back(y);
      if (p == border && (shot.borders.empty() || shot.borders.back() < y - 1))
        shot.borders.push_back(y);
    }
    return shot;
  };
  Shot landed = shoot(link);
  ASSERT_FALSE(landed.marked.empty()) << "no entry marked as the link's target";
  ASSERT_GE(landed.borders.size(), 6u);
  EXPECT_EQ(landed.marked.front(), landed.borders[5] + 1);
  EXPECT_LT(landed.marked.back(), landed.borders[6]);
  EXPECT_TRUE(shoot(site_.PageUrl("Year=2026&Month=04")).marked.empty());
}

INSTANTIATE_TEST_SUITE_P(BothServers, BrowserTest,
                         ::testing::Values(Server::kLighttpd, Server::kApache),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return std::string(ServerName(info.param));
                         });

}  // namespace
}  // namespace webtest
