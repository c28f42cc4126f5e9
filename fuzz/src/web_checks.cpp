// The display page on what readers and writers send it: HTML bodies through
// the allow-list, and whole pages over a diary and a query from anywhere.
// What the page shows is read back with an HTML parser, as a browser would
// read it, and must hold nothing active.
#include <fcntl.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checks_impl.h"
#include "comments/comments.h"
#include "comments/rules.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "readers.h"
#include "scratch.h"
#include "web/display.h"
#include "web/sanitize.h"
#include "xml/text.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace {

// What a mail's HTML may keep: text formatting, lists, tables, quotes and
// links, and the few plain attributes that go with them.
const std::set<std::string> kKeptElements = [] {
  std::set<std::string> names;
  const char* list =
      "a abbr b big blockquote br caption cite code dd del div dl dt em h1 h2 h3 h4 h5 h6 hr i "
      "ins li mark ol p pre q rp rt ruby s small span strike strong sub sup table tbody td tfoot "
      "th thead tr u ul";
  for (const char *p = list, *e; *p; p = *e ? e + 1 : e) {
    for (e = p; *e && *e != ' '; ++e) {
    }
    names.emplace(p, e);
  }
  return names;
}();

bool KeptAttribute(const std::string& element, const std::string& name) {
  if (name == "title" || name == "lang" || name == "dir") return true;
  if (element == "a") return name == "href" || name == "rel";
  if (element == "td" || element == "th") return name == "colspan" || name == "rowspan";
  return element == "ol" && name == "start";
}

// Elements that run, embed or fetch something, or take over the page.
const std::set<std::string> kActive = {
    "script", "style",    "iframe",   "frame",  "frameset", "object", "embed",
    "applet", "form",     "input",    "button", "svg",      "math",   "base",
    "meta",   "link",     "audio",    "video",  "source",   "track",  "template",
    "portal", "noscript", "textarea", "select", "canvas",   "xmp",    "plaintext"};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A URL's scheme as a browser finds it (controls and blanks around it cut,
// tabs and line breaks inside dropped), lower-cased; "" for a relative URL.
std::string SchemeOf(const std::string& url) {
  std::string clean;
  for (char c : url)
    if (static_cast<unsigned char>(c) > 0x20) clean += c;
  size_t end = clean.find_first_of(":/?#");
  return end != std::string::npos && clean[end] == ':' ? Lower(clean.substr(0, end)) : "";
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc ParseHtml(const std::string& html) {
  return Doc(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                            HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                HTML_PARSE_NOWARNING | HTML_PARSE_NOIMPLIED));
}

std::string Text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string AttributeText(const xmlAttr* a) {
  xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
  std::string s = Text(v);
  xmlFree(v);
  return s;
}

// Every element of the tree, without recursion (the markup may be deep).
template <typename Visit>
void EachElement(xmlDoc* doc, Visit visit) {
  std::vector<const xmlNode*> stack;
  for (const xmlNode* n = doc->children; n; n = n->next) stack.push_back(n);
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == XML_ELEMENT_NODE) visit(n);
    for (const xmlNode* c = n->children; c; c = c->next) stack.push_back(c);
  }
}

// Nothing that runs: no active element, no event handler or style, and only
// http, https and mailto among the URLs that leave the page.
void CheckInert(xmlDoc* doc, const std::string& what) {
  EachElement(doc, [&](const xmlNode* n) {
    const std::string name = Lower(Text(n->name));
    // The page's own head names its character set, viewport, feed and
    // plain layout; nothing from a mail or a query reaches the head.
    const bool inHead = n->parent && Lower(Text(n->parent->name)) == "head";
    if (kActive.count(name) && !(inHead && (name == "meta" || name == "link" || name == "style")))
      Fail(what + " holds a <" + name + "> element");
    for (const xmlAttr* a = n->properties; a; a = a->next) {
      const std::string attr = Lower(Text(a->name)), value = AttributeText(a);
      if (attr.starts_with("on") || attr == "style" || attr == "srcdoc" || attr == "formaction")
        Fail(what + " gives <" + name + "> the attribute " + attr + "=" + Shown(value));
      if (attr == "href" || attr == "src" || attr == "action" || attr == "data" ||
          attr == "poster" || attr == "background") {
        const std::string scheme = SchemeOf(value);
        if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "mailto")
          Fail(what + " gives <" + name + "> a " + scheme + ": URL " + Shown(value));
      }
    }
  });
}

// Elements whose content is no text of the mail: code, inert markup, and
// what a page without scripts or frames never shows. The allow-list drops
// them with their content; every other text of the body it keeps.
const std::set<std::string> kContentGoes = {"head",   "iframe", "noembed",  "noframes", "noscript",
                                            "script", "style",  "template", "title"};

// The texts under `top` in document order, outside the elements of
// kContentGoes when `skipContent`, without white space (which a second
// parse may drop or move between blocks).
std::string TextsOf(const xmlNode* top, bool skipContent) {
  std::string out;
  std::vector<const xmlNode*> stack;
  for (const xmlNode* n = top; n; n = n->next) stack.push_back(n);
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      for (char c : xml::MendText(Text(n->content)))
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') out += c;
      continue;
    }
    if (n->type != XML_ELEMENT_NODE) continue;
    if (skipContent && kContentGoes.count(Lower(Text(n->name)))) continue;
    const size_t mark = stack.size();
    for (const xmlNode* c = n->children; c; c = c->next) stack.push_back(c);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
  return out;
}

// The body of a parse as the allow-list makes it.
const xmlNode* BodyOf(xmlDoc* doc) {
  for (const xmlNode* n = xmlDocGetRootElement(doc); n; n = n->next)
    for (const xmlNode* c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && Lower(Text(c->name)) == "body") return c;
  return nullptr;
}

// The allow-list's output, read again by an HTML parser, holds only the
// kept elements and attributes, and every text of the input but that of
// the elements whose content goes. (Going through the allow-list twice may
// add a paragraph around leading text, as the parser puts text straight
// inside a body into one; that is no fault.)
void AllowList(std::string_view input) {
  const std::string html(input.substr(0, web::kMaxHtmlBytes));
  const std::string once = web::SanitizeHtml(html);
  if (!IsUtf8(once)) Fail("the allow-list wrote text that is not UTF-8: " + Shown(once));
  std::string given;
  if (!html.empty()) {
    Doc in(htmlReadMemory(
        html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
        HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
    if (const xmlNode* body = in ? BodyOf(in.get()) : nullptr)
      given = TextsOf(body->children, true);
  }
  if (once.empty()) {
    if (!given.empty()) Fail("the allow-list wrote nothing for the text " + Shown(given));
    return;
  }
  Doc doc = ParseHtml(once);
  if (!doc) Fail("the allow-list wrote what no HTML parser reads: " + Shown(once));
  const std::string kept = TextsOf(doc->children, false);
  if (kept != given)
    Fail("the allow-list keeps the text " + Shown(kept) + " of " + Shown(given) + ": " +
         Shown(once));
  CheckInert(doc.get(), "the allowed markup " + Shown(once));
  EachElement(doc.get(), [&](const xmlNode* n) {
    const std::string name = Lower(Text(n->name));
    if (!kKeptElements.count(name))
      Fail("the allowed markup " + Shown(once) + " holds <" + name + ">");
    for (const xmlAttr* a = n->properties; a; a = a->next)
      if (!KeptAttribute(name, Lower(Text(a->name))))
        Fail("the allowed markup " + Shown(once) + " gives <" + name + "> the attribute " +
             Text(a->name));
  });
}

// A site of this process's own: a prefix whose hive points the page at a
// diary and an attachment folder in the scratch folder, HTML mail allowed.
const fs::path& Site() {
  static const fs::path site = [] {
    fs::path root = Fresh("site");
    fs::create_directories(root / "prefix");
    fs::create_directories(root / "files");
    ::setenv("QUILLPOST_PREFIX", (root / "prefix").c_str(), 1);
    hive::Hive& h = hive::Hive::Default();
    const std::pair<const char*, std::string> settings[] = {
        {"SaveXMLFile", (root / "diary.xml").string()},
        {"AttachFileDir", (root / "files").string()},
        {"AttachFileURL", "http://diary.example.jp/files/"},
        {"RSSSavePath", (root / "rss.xml").string()},
        {"WebURL", "http://diary.example.jp/Quillpost3/display.asp"},
        {"ImageExtentions", "jpg,jpeg,png,gif"},
        {"thisisTitle", "桜の日記"},
        {"AllowHTMLMail", "1"}};
    for (const auto& [name, value] : settings)
      h.SetValue("HKLM\\Software\\Quillpost3", name, hive::Value::String(value));
    return root;
  }();
  return site;
}

// The input's first line is the query, the rest the diary. Whatever they
// hold, the page answers, and what it shows is inert.
void Page(std::string_view input) {
  const fs::path& site = Site();
  const size_t eol = input.find('\n');
  const std::string query(input.substr(0, eol));
  WriteBytes(site / "diary.xml", eol == std::string_view::npos ? "" : input.substr(eol + 1));
  web::Response r = web::Answer({"GET", query, ""});
  if (r.status != 200) {
    if (r.status >= 500 && !r.logLine.empty()) return;  // a diary it cannot read, and says so
    Fail("the page answers " + std::to_string(r.status) + " to the query " + Shown(query));
  }
  bool policy = false;
  for (const auto& [name, value] : r.headers)
    policy = policy || Lower(name) == "content-security-policy";
  if (!policy) Fail("the page is sent without its Content-Security-Policy");
  if (!IsUtf8(r.body)) Fail("the page is not UTF-8");
  Doc doc = ParseHtml(r.body);
  if (!doc) Fail("the page reads as no HTML at all");
  CheckInert(doc.get(), "the page for the query " + Shown(query));
}

// The comment file's plain scan gives the replies the full reader gives, or
// raises what it raises, in pieces cut anywhere; so do the replies to one
// entry, and where the full reader finds the file whole, also with the
// last writer's record trusted.
void CheckCommentReaders(const std::string& path, size_t piece) {
  struct Got {
    std::vector<comments::Reply> replies;
    std::optional<std::string> error;
  };
  const auto read = [&](const std::function<void(int, const comments::EachReply&)>& how) {
    Got got;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    try {
      how(fd, [&](comments::Reply&& r) { got.replies.push_back(std::move(r)); });
    } catch (const comments::Error& e) {
      got.error = e.what();
    }
    ::close(fd);
    return got;
  };
  const auto same = [](const Got& a, const Got& b) {
    return a.error ? a.error == b.error : !b.error && a.replies == b.replies;
  };
  const std::set<std::string> one = {"1"};
  const Got full = read([&](int fd, const comments::EachReply& each) {
    comments::internal::FullRead(fd, path, each);
  });
  Got shown = full;
  std::erase_if(shown.replies, [&](const comments::Reply& r) { return !one.count(r.mailId); });
  const Got scanned = read([&](int fd, const comments::EachReply& each) {
    comments::internal::ReadFile(fd, path, each, piece);
  });
  if (!same(full, scanned))
    Fail("the plain scan reads the comment file otherwise than the full reader");
  for (bool trusted : {false, true}) {
    if (trusted && full.error) break;
    const Got some = read([&](int fd, const comments::EachReply& each) {
      comments::internal::ReadFileTo(fd, path, one, trusted, each, piece);
    });
    if (!same(shown, some))
      Fail(std::string("the plain scan reads one entry's replies otherwise than the full reader") +
           (trusted ? " (trusted)" : ""));
  }
}

// A reply's POST: the input's first three lines are the query, the Cookie
// and the Referer, then the form body up to a NUL, then the comment file.
// Every check is on. Whatever they hold, the page answers with a reply
// stored or a refusal that says why in one log line; a comment file that
// parsed still parses with at most the one new reply, one that did not is
// left as it was; and the page then shown over it (no form: the form is
// the one thing the page may not otherwise hold) is inert.
void Reply(std::string_view input) {
  const fs::path& site = Site();
  const std::string comments = (site / "comments.xml").string();
  hive::Hive& h = hive::Hive::Default();
  const auto set = [&](const char* name, const std::string& value) {
    h.SetValue("HKLM\\Software\\Quillpost3", name, hive::Value::String(value));
  };
  struct Reset {
    std::function<void()> undo;
    ~Reset() { undo(); }
  } reset{[&] {
    set("SaveCommnetXMLFile", "");
    set("AllowRes", "1");
  }};
  set("SaveCommnetXMLFile", comments);
  set("AllowRes", "1");
  set("SaveHTTPReqestHeader", "REMOTE_ADDR,HTTP_USER_AGENT");
  for (const char* check : {"SpamChkUseSession", "SpamChkReferer", "SpamChkSameMsg",
                            "SpamChkHiddenFake", "SpamChkHTMLTags"})
    set(check, "1");
  set("SpamChkUseAgent", "1");
  std::string_view rest = input;
  const auto line = [&] {
    const size_t eol = rest.find('\n');
    std::string out(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    return out;
  };
  web::Request q;
  q.method = "POST";
  q.query = line();
  q.cookie = line();
  q.referer = line();
  q.userAgent = "fuzz";
  const size_t nul = rest.find('\0');
  q.body = std::string(rest.substr(0, nul));
  const std::string file(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
  WriteBytes(comments, file);
  ::unlink((comments + ".used").c_str());
  q.variable = [&](const std::string& name) { return name == "REMOTE_ADDR" ? q.cookie : q.body; };
  // The diary holds the entry the seeds reply to.
  WriteBytes(site / "diary.xml",
             "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<MailMessages><MailMessage>"
             "<M_SUBJECT>a</M_SUBJECT><M_DATE>2026/04/05 12:00:00</M_DATE><M_BODY>b</M_BODY>"
             "<MailID>1</MailID></MailMessage></MailMessages>\n");
  CheckCommentReaders(comments, 1 + file.size() % 61);
  std::optional<uint64_t> before;
  try {
    before = comments::ReadReplies(comments).size();
  } catch (const comments::Error&) {
  }
  q.bodyTooLarge = q.body.size() > comments::kMaxRequestBytes;
  const web::Response r = web::Answer(q);
  if (r.status != 303 && r.logLine.empty())
    Fail("a reply answered " + std::to_string(r.status) + " without a log line");
  if (r.logLine.find_first_of("\r\n") != std::string::npos)
    Fail("a reply's log line " + Shown(r.logLine) + " takes more than one line");
  for (const auto& [name, value] : r.headers)
    for (char c : value)
      if (static_cast<unsigned char>(c) < 0x20) Fail("the header " + name + " holds a control");
  if (!before) {
    if (filesystem::ReadWholeFile(comments) != file) Fail("a broken comment file was replaced");
    if (r.status == 303) Fail("a reply was stored over a broken comment file");
    return;
  }
  const size_t after = comments::ReadReplies(comments).size();
  if (after != *before + (r.status == 303 ? 1 : 0))
    Fail("a reply answered " + std::to_string(r.status) + " took the file from " +
         std::to_string(*before) + " to " + std::to_string(after) + " replies");
  set("AllowRes", "0");
  web::Response page = web::Answer({"GET", "Year=2026&Month=4", ""});
  if (page.status != 200) Fail("the page over the replies answers " + std::to_string(page.status));
  if (!IsUtf8(page.body)) Fail("the page over the replies is not UTF-8");
  Doc doc = ParseHtml(page.body);
  if (!doc) Fail("the page over the replies reads as no HTML at all");
  CheckInert(doc.get(), "the page over the replies");
}

// An If-Modified-Since value is a time or nothing; a time within the years
// the page writes in Last-Modified (to 9999; "23:59:60" on the last day
// reads as a time past them, which is no fault) reads back from that form.
void HttpDate(std::string_view input) {
  const std::string text(input);
  const std::time_t t = web::ParseHttpDate(text);
  if (t == -1) return;
  if (t < 0) Fail("If-Modified-Since " + Shown(text) + " gives the time " + std::to_string(t));
  constexpr std::time_t kLastWritable = 253402300799;  // 9999-12-31 23:59:59 UTC
  if (t > kLastWritable) return;
  const std::string written = web::FormatHttpDate(t);
  if (web::ParseHttpDate(written) != t)
    Fail("If-Modified-Since " + Shown(text) + " gives a time whose own form " + Shown(written) +
         " reads as another");
}

}  // namespace

const Check kHttpDate = {"http_date",
                         "the display page's If-Modified-Since: a time that reads back from the "
                         "page's own form, or none",
                         HttpDate};
const Check kWebHtml = {"web_html",
                        "the display page's HTML allow-list: only the kept elements and "
                        "attributes survive, and every text but that of code",
                        AllowList};
const Check kWebReply = {"web_reply",
                         "a reply's POST over any query, cookie, form and comment file: stored "
                         "or refused with one log line, the file whole, the page inert",
                         Reply};
const Check kWebPage = {"web_page",
                        "the display page over any diary and query: it answers, and what it "
                        "shows holds nothing active",
                        Page};

}  // namespace fuzzchecks
