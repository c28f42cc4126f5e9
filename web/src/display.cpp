#include "web/display.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "diary/month_index.h"
#include "hive/hive.h"
#include "kept_answer.h"
#include "kept_read.h"
#include "page.h"
#include "reply.h"
#include "site.h"

namespace web {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

std::time_t ModifiedTime(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

int MonthIndex(const char* name) {
  for (int i = 0; i < 12; ++i)
    if (std::strncmp(name, kMonths[i], 3) == 0 && name[3] == '\0') return i;
  return -1;
}

std::time_t FromParts(int year, int month, int day, int h, int m, int s) {
  // Every field in its range: timegm would carry a day or second past its
  // end (31 Feb, -5 s) into the next field instead of refusing it.
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || month > 11 || year < 1970 || day < 1 || day > kDaysIn[month] || h < 0 ||
      h > 23 || m < 0 || m > 59 || s < 0 || s > 60)
    return -1;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return -1;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

// The folder of the pictures' web sizes; a copy made or gone changes the
// page as much as the diary does.
std::string SizedFolder(const Site& site) {
  if (site.attachFileDir.empty()) return {};
  return (std::filesystem::path(site.attachFileDir) / pictures::kSizedFolder).string();
}

// What a request header may hold of ours: no line break can get in.
bool HeaderSafe(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::filesystem::path MonthIndexFile() {
  return hive::Hive::PrefixFolder() / diary::kMonthIndexName;
}

// The month to show and its entries. The query names a month, or the newest
// month that holds entries stands in for it.
MonthPage ReadMonthPage(const Site& site, const MonthQuery& asked) {
  MonthPage page;
  page.asked = asked;
  std::error_code ec;
  if (site.diaryFile.empty() || !std::filesystem::exists(site.diaryFile, ec)) return page;
  std::optional<diary::YearMonth> askedMonth;
  if (asked.kind == MonthQuery::Kind::kMonth)
    askedMonth = diary::YearMonth{asked.year, asked.month};
  // The intake's month index, beside its other state, saves reading the
  // whole diary; one that does not name the diary as it is now is not used.
  const std::string index = MonthIndexFile().string();
  diary::MonthView view =
      KeptMonthView(site.diaryFile, site.headerPrefix, askedMonth, {.monthIndex = index});
  page.months = std::move(view.months);
  page.counts = std::move(view.counts);
  page.shown = view.month;
  page.entries = std::move(view.entries);
  return page;
}

// The page of a GET or HEAD. With a `marker`, the form's token is written
// as the marker and the session cookie of a reader without one is left out:
// the page as a kept answer holds it, both made anew for every request.
Response AnswerPage(const Site& site, const Request& request, std::string_view marker = {}) {
  Response r;
  std::string imageSources = "'self'";
  if (std::string origin = OriginOf(site.attachFileUrl); !origin.empty())
    imageSources += " " + origin;
  r.headers = {
      {"Content-Type", "text/html; charset=UTF-8"},
      {"Content-Security-Policy", "default-src 'none'; img-src " + imageSources + "; style-src '" +
                                      StyleSheetHash() +
                                      "'; base-uri 'none'; form-action 'self'; "
                                      "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      // Every visit asks again; If-Modified-Since makes that cheap.
      {"Cache-Control", "no-cache"},
  };
  // The page changes with the diary, its replies and the settings it
  // shows. A page with a reply form carries a token of its own and is
  // never kept.
  const bool form = TakesReplies(site);
  if (form)
    for (auto& [name, value] : r.headers)
      if (name == "Cache-Control") value = "no-store";
  const std::time_t modified =
      std::max({ModifiedTime(site.diaryFile), ModifiedTime(hive::Hive::DefaultFile()),
                ModifiedTime(site.commentFile), ModifiedTime(SizedFolder(site))});
  if (modified > 0 && !form) {
    r.headers.emplace_back("Last-Modified", FormatHttpDate(modified));
    if (!request.ifModifiedSince.empty() && HeaderSafe(request.ifModifiedSince)) {
      const std::time_t since = ParseHttpDate(request.ifModifiedSince);
      if (since >= 0 && modified <= since) {
        r.status = 304;
        return r;
      }
    }
  }

  try {
    MonthPage page = ReadMonthPage(site, ParseMonthQuery(request.query));
    PrepareReplies(site, request, page, r);
    if (!marker.empty()) {
      std::erase_if(r.headers, [](const auto& h) { return h.first == "Set-Cookie"; });
      if (!page.replies.token.empty()) page.replies.token = marker;
    }
    const std::filesystem::path folder = site.attachFileDir;
    auto published = [&](std::string_view name) {
      if (site.attachFileDir.empty()) return false;
      std::error_code ec;
      return std::filesystem::is_regular_file(folder / std::string(name), ec);
    };
    const std::filesystem::path sized = SizedFolder(site);
    auto webSizes = [&](std::string_view name) -> std::vector<pictures::WebCopy> {
      if (site.attachFileDir.empty()) return {};
      return pictures::ReadWebSizes(folder / std::string(name), sized);
    };
    r.body = RenderMonthPage(site, page, published, webSizes);
  } catch (const std::exception& e) {
    r.status = 500;
    r.body = RenderErrorPage(site);
    r.logLine = "cannot read the diary " + site.diaryFile + ": " + e.what();
  }
  if (request.method == "HEAD") r.body.clear();
  return r;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::time_t ParseHttpDate(const std::string& text) {
  char day[16] = {}, mon[4] = {};
  int d = 0, y = 0, h = 0, m = 0, s = 0, used = 0;
  const char* t = text.c_str();
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(t, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &d, mon, &y, &h, &m,
                  &s, &used) == 7 &&
      used == static_cast<int>(text.size()) &&
      std::find_if(std::begin(kDays), std::end(kDays),
                   [&](const char* n) { return std::strcmp(n, day) == 0; }) != std::end(kDays))
    return FromParts(y, MonthIndex(mon), d, h, m, s);
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (two-digit years of the past 50 years)
  if (std::sscanf(t, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &d, mon, &y, &h, &m,
                  &s, &used) == 7 &&
      used == static_cast<int>(text.size()) &&
      std::find_if(std::begin(kLongDays), std::end(kLongDays),
                   [&](const char* n) { return std::strcmp(n, day) == 0; }) != std::end(kLongDays))
    return FromParts(y < 70 ? 2000 + y : 1900 + y, MonthIndex(mon), d, h, m, s);
  // asctime: Sun Nov  6 08:49:37 1994
  if (std::sscanf(t, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, mon, &d, &h, &m, &s, &y,
                  &used) == 7 &&
      used == static_cast<int>(text.size()))
    return FromParts(y, MonthIndex(mon), d, h, m, s);
  return -1;
}

Response Answer(const Request& request) {
  Response r;
  const auto notAllowed = [&] {
    r.status = 405;
    r.headers = {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=UTF-8"}};
    return r;
  };
  const bool post = request.method == "POST";
  if (request.method != "GET" && request.method != "HEAD" && !post) return notAllowed();
  Site site;
  try {
    site = KeptSite();
  } catch (const std::exception& e) {
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-store"}};
    r.logLine = std::string("cannot read the settings: ") + e.what();
    return r;
  }
  // A POST is a reply; where replies are not taken it is what it was.
  if (post) {
    if (!TakesReplies(site)) {
      notAllowed();
      if (site.allowReplies)
        r.logLine = "a reply was posted, but no comment file is set (SaveCommnetXMLFile is empty)";
      return r;
    }
    return AnswerReply(site, request);
  }

  return AnswerPage(site, request);
}

std::string CgiText(const Response& response) {
  std::string out =
      "Status: " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

namespace {

// A page kept between requests: the answer with the reader's own parts
// left out, and the stamps of everything it was made from.
struct KeptPage {
  InputStamps inputs;
  bool form = false;
  std::time_t modified = 0;        // its Last-Modified; 0: none
  std::string head;                // the status line and headers, each with its CRLF
  std::string notModified;         // the whole 304 answer, when there is a Last-Modified
  std::vector<std::string> parts;  // the body, cut where the form's token goes
};

// A text no page holds but where it is put: the token's place while the
// page is made. Hex digits, which the page writes as they are.
std::string Marker() {
  std::random_device random;
  std::string marker = "qpmark";
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    marker += word;
  }
  return marker;
}

// The page for `query` as nobody's: made for a request without a session,
// user agent or condition, its token a marker. Nothing when the answer is
// no page to keep (it failed, or it has something to tell the log).
std::optional<KeptPage> MakeKeptPage(const Site& site, const std::string& query,
                                     InputStamps inputs) {
  Request nobody;
  nobody.query = query;
  const std::string marker = Marker();
  Response made = AnswerPage(site, nobody, marker);
  if (made.status != 200 || !made.logLine.empty()) return std::nullopt;
  KeptPage kept;
  kept.inputs = std::move(inputs);
  kept.form = TakesReplies(site);
  for (const auto& [name, value] : made.headers)
    if (name == "Last-Modified") kept.modified = ParseHttpDate(value);
  std::string body = std::move(made.body);
  made.body.clear();
  kept.head = CgiText(made);
  kept.head.resize(kept.head.size() - 2);  // the empty line that ends the headers
  if (kept.modified > 0) {
    Response notModified;
    notModified.status = 304;
    notModified.headers = made.headers;
    kept.notModified = CgiText(notModified);
  }
  size_t from = 0;
  for (size_t at; (at = body.find(marker, from)) != std::string::npos; from = at + marker.size())
    kept.parts.push_back(body.substr(from, at - from));
  kept.parts.push_back(body.substr(from));
  return kept;
}

// The kept page as the answer to `request`, with its own cookie and token;
// false when that answer is not the kept page's (no token can be issued:
// the page then has no token field).
bool ServeKept(const KeptPage& kept, const Site& site, const Request& request, std::string& out) {
  if (!kept.form && kept.modified > 0 && !request.ifModifiedSince.empty() &&
      HeaderSafe(request.ifModifiedSince)) {
    const std::time_t since = ParseHttpDate(request.ifModifiedSince);
    if (since >= 0 && kept.modified <= since) {
      out = kept.notModified;
      return true;
    }
  }
  RepliesView form;
  Response own;
  if (kept.form) {
    OpenForm(site, request, form, own);
    if (form.token.empty()) return false;
  }
  out = kept.head;
  for (const auto& [name, value] : own.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (request.method == "HEAD") return true;
  for (size_t i = 0; i < kept.parts.size(); ++i) {
    if (i > 0) out += form.token;
    out += kept.parts[i];
  }
  return true;
}

}  // namespace

void AnswerKept(const Request& request, std::string& out, std::string& logLine) {
  logLine.clear();
  const auto fresh = [&] {
    const Response r = Answer(request);
    out = CgiText(r);
    logLine = r.logLine;
  };
  if (request.method != "GET" && request.method != "HEAD") return fresh();
  // The hive is stamped before the settings are read from it: a change in
  // between leaves an older stamp, and the next request makes the page anew.
  InputStamps inputs;
  inputs.Add(hive::Hive::DefaultFile());
  Site site;
  try {
    site = KeptSite();
  } catch (const std::exception&) {
    return fresh();
  }
  inputs.Add(site.diaryFile);
  inputs.Add(MonthIndexFile());
  inputs.Add(site.commentFile);
  inputs.Add(site.commentFile.empty() ? std::string() : site.commentFile + ".checked");
  inputs.Add(site.attachFileDir);
  inputs.Add(SizedFolder(site));

  // A handful of queries: a busy site's readers mostly ask for the newest
  // month and for what the feed links to.
  constexpr size_t kMostKept = 8;
  static std::mutex guard;
  static std::map<std::string, KeptPage> kept;
  const std::lock_guard lock(guard);
  auto found = kept.find(request.query);
  if (found == kept.end() || found->second.inputs != inputs) {
    if (found != kept.end()) kept.erase(found);
    // What changed within the clock's tick may change again under the
    // same stamps: such a page is made for this request alone.
    if (!inputs.SettledAt(FileClockNow())) return fresh();
    std::optional<KeptPage> made = MakeKeptPage(site, request.query, std::move(inputs));
    if (!made) return fresh();
    if (kept.size() >= kMostKept) kept.clear();
    found = kept.emplace(request.query, std::move(*made)).first;
  }
  if (!ServeKept(found->second, site, request, out)) fresh();
}

}  // namespace web
