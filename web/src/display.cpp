#include "web/display.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "diary/month_index.h"
#include "hive/hive.h"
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
  const std::string index = (hive::Hive::PrefixFolder() / diary::kMonthIndexName).string();
  diary::MonthView view =
      KeptMonthView(site.diaryFile, site.headerPrefix, askedMonth, {.monthIndex = index});
  page.months = std::move(view.months);
  page.counts = std::move(view.counts);
  page.shown = view.month;
  page.entries = std::move(view.entries);
  return page;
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

std::string CgiText(const Response& response) {
  std::string out =
      "Status: " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace web
