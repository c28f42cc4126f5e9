/*
 * Finds the mail address in a From value and turns a date into one fixed text form, and offers
 * both as members of an automation object. An address text is split at its top-level commas; each
 * element goes to GMime's parser and then, if need be, to a plain text search, and the first hit
 * ends the work. A date goes by its variant type: numbers through calendar arithmetic, texts
 * through a numeric pattern or GMime's date reader. Helpers report "nothing found" as an empty
 * string or nullopt, and only the component's date member turns that into a raised error.
 */
#include "letterwise.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "letterwise/letterwise.h"

namespace letterwise {
namespace {

// Runs on first need rather than at load; call_once lets several threads arrive together. Each
// path that reaches GMime must call this first.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string Trim(std::string_view s, std::string_view chars = " \t\r\n") {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

bool HasAt(std::string_view s) { return s.find('@') != std::string_view::npos; }

// Depth first, in list order: a group is searched through before the entry after it. Mailboxes
// without an at sign are passed over, so a bare word does not hide a later address.
std::string FirstMailbox(InternetAddressList* list) {
  for (int i = 0, n = internet_address_list_length(list); i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr && HasAt(addr)) return addr;
    } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
      std::string inner =
          FirstMailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      if (!inner.empty()) return inner;
    }
  }
  return {};
}

// Days since 1899-12-30 to a civil date (H. Hinnant's algorithm, which
// counts from 1970-01-01, day 25569 of the automation calendar).
void CivilFromDays(long long z, int* y, int* m, int* d) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of its year. Day 0 of the
  // automation calendar becomes 693899: era 4, day 109511 of it, year 299 of the era, day 304 of
  // that year, which comes out as 1899-12-30.
  z += 719468 - 25569;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March: mp 0 is March, 9 is December, 10 and 11 are January and February,
  // which belong to the next civil year and so add one to it.
  long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

std::string Format(int y, int mo, int d, int h, int mi, int s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

std::optional<std::string> FromDays(double days) {
  // Day -657434 is 0100-01-01 and day 2958465 is 9999-12-31. NaN and infinities must stop here,
  // since converting them to an integer below is undefined.
  if (!std::isfinite(days) || days < -657434 || days > 2958465) return std::nullopt;
  // Automation dates before 1899-12-30 count the day backwards and the
  // time forwards; the time of day is always the fraction's magnitude.
  double whole = std::trunc(days);
  // For -1.25 the whole part is -1 and the fraction 0.25, so 21600 seconds: 1899/12/29 06:00:00.
  long long seconds = std::llround(std::fabs(days - whole) * 86400.0);
  long long day = static_cast<long long>(whole);
  if (seconds >= 86400) {
    seconds -= 86400;
    day += days < 0 ? -1 : 1;
  }
  int y, m, d;
  CivilFromDays(day, &y, &m, &d);
  // 33371 seconds split into 9 hours, 556 % 60 = 16 minutes and 11 seconds.
  return Format(y, m, d, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be 1 to 12; FromText tests that earlier in the same
// condition.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The mail header form, "[Thu,] 31 Oct 2013 09:16:11 [+0900] [(JST)]", and
// nothing after it: the date reader below skips what it does not know,
// and a date with text left over is no date.
bool HasMailDateShape(std::string_view text) {
  std::string t(text);
  // Only a comment at the very end is cut off. One in the middle stays and counts as words.
  if (size_t close = t.find_last_not_of(" \t"); close != std::string::npos && t[close] == ')') {
    size_t open = t.rfind('(');
    if (open == std::string::npos) return false;
    t.resize(open);
  }
  std::vector<std::string> words;
  for (size_t pos = 0;;) {
    size_t b = t.find_first_not_of(" \t,", pos);
    if (b == std::string::npos) break;
    size_t e = t.find_first_of(" \t,", b);
    words.push_back(t.substr(b, e == std::string::npos ? e : e - b));
    if (e == std::string::npos) break;
    pos = e;
  }
  size_t i = 0;
  if (i < words.size() && !AllDigits(words[i])) ++i;  // the weekday
  // i is at most words.size(), so the unsigned difference cannot wrap, and the indexes below
  // depend on this test. "Thu, 31 Oct 2013 09:16:11 +0900" has six words, five after the weekday.
  // The month word is not checked here.
  if (words.size() - i < 4 || words.size() - i > 5) return false;
  const std::string& day = words[i];
  const std::string& year = words[i + 2];
  const std::string& time = words[i + 3];
  if (!AllDigits(day) || day.size() > 2 || !AllDigits(year) || year.size() < 2 || year.size() > 4)
    return false;
  if (time.size() < 4 || time.find_first_not_of("0123456789:") != std::string::npos) return false;
  if (words.size() - i == 5) {
    const std::string& zone = words[i + 4];
    bool numeric = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                   AllDigits(std::string_view(zone).substr(1));
    bool named = zone.size() <= 5 && std::all_of(zone.begin(), zone.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                 });
    if (!numeric && !named) return false;
  }
  return true;
}

std::optional<std::string> FromText(const std::string& text) {
  // The numeric form this helper writes itself, "/" or "-" between the
  // parts: the whole text, a real day, years 1 to 9999. Two-digit years
  // are left to the mail date reader below.
  int y, mo, d, h = 0, mi = 0, s = 0;
  char a, b;
  int dateEnd = -1, timeEnd = -1;
  // %n is not counted in the result: 5 means a date alone, 8 a date with a full time.
  int n = std::sscanf(text.c_str(), " %d%c%d%c%d%n %d:%d:%d%n", &y, &a, &mo, &b, &d, &dateEnd, &h,
                      &mi, &s, &timeEnd);
  // Once this form matches, the answer is final: a bad day such as 2013/02/30 is refused, not
  // passed on to the mail reader.
  if (n >= 5 && a == b && (a == '/' || a == '-') && (y >= 100 || y < 0)) {
    // 6 or 7 means a time cut short, so "2013/10/31 09:16" is refused, while "2013/10/31" alone
    // gives 00:00:00.
    size_t end = static_cast<size_t>(n == 8 ? timeEnd : dateEnd);
    bool whole = (n == 5 || n == 8) && text.find_first_not_of(" \t", end) == std::string::npos;
    // Second 60 is let through, as a leap second.
    if (whole && y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= DaysInMonth(y, mo) &&
        h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 61)
      return Format(y, mo, d, h, mi, s);
    return std::nullopt;
  }
  if (!HasMailDateShape(text)) return std::nullopt;
  InitGMime();
  GDateTime* when = g_mime_utils_header_decode_date(text.c_str());
  if (!when) return std::nullopt;
  // A fixed offset of nine hours: "31 Oct 2013 00:16:11 +0000" becomes 2013/10/31 09:16:11.
  GTimeZone* tz = g_time_zone_new_offset(9 * 3600);
  GDateTime* japan = g_date_time_to_timezone(when, tz);
  g_time_zone_unref(tz);
  g_date_time_unref(when);
  if (!japan) return std::nullopt;
  std::string r = Format(g_date_time_get_year(japan), g_date_time_get_month(japan),
                         g_date_time_get_day_of_month(japan), g_date_time_get_hour(japan),
                         g_date_time_get_minute(japan), g_date_time_get_second(japan));
  g_date_time_unref(japan);
  return r;
}

// MailAddress calls this before its definition, which stands in a later block of the same unnamed
// namespace.
std::string Fallback(const std::string& text);

// Keeps no state of its own; the constructor binds the two member names to the free functions. A
// From value without an address returns "", but a value that is no date raises.
class Component : public automation::Dispatch {
 public:
  Component() {
    Method(kNetGetMailAddress, [](const Args& a) -> automation::Variant {
      return automation::Variant(MailAddress(a.Text(0)));
    });
    // DateDecode(date and time, format): format 3 is the only one there is.
    Method(kDateDecode, [](const Args& a) -> automation::Variant {
      int32_t format = a.Has(1) ? a[1].ToInt32() : kDateFormat;
      if (format != kDateFormat)
        throw automation::Error(automation::kInvalidArgument,
                                "DateDecode: format " + std::to_string(format) +
                                    " is not supported (3 gives yyyy/mm/dd hh:mm:ss)",
                                "Letterwise");
      auto text = FormatDate(a[0]);
      if (!text)
        throw automation::Error(automation::kTypeMismatch, "DateDecode: not a date and time",
                                "Letterwise");
      return automation::Variant(*text);
    });
  }
  std::string TypeName() const override { return "Letterwise_Class"; }
};

}  // namespace

namespace {

// The elements of an address list, split at the commas between them (not
// those inside quotes, comments or angle brackets), in one pass.
std::vector<std::string> ListElements(std::string_view text) {
  // Gives at least one element, even for empty text. An unclosed quote, comment or bracket keeps
  // the later commas from splitting, so the rest stays one element.
  std::vector<std::string> out;
  size_t start = 0;
  bool quoted = false;
  int comment = 0, angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Tested before the quote state, so an escaped quote does not end a quoted name.
    if (c == '\\') {
      ++i;
    } else if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++comment;
    } else if (c == ')' && comment > 0) {
      --comment;
    } else if (comment == 0 && c == '<') {
      // A flag, not a depth: one ">" closes however many "<" came before.
      angle = 1;
    } else if (comment == 0 && c == '>') {
      angle = 0;
    } else if (c == ',' && comment == 0 && angle == 0) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(text.substr(std::min(start, text.size())));
  return out;
}

// The address parser takes time with the square of a hostile list's
// length; it sees only the first elements, each of a size no real one has.
constexpr size_t kParsedElements = 16;
constexpr size_t kParsedElementBytes = 512;

// The address is copied into a string before the list that owns it is released. A text the parser
// rejects gives "".
std::string ParsedAddress(const std::string& element) {
  std::string parsed;
  if (InternetAddressList* list = internet_address_list_parse(nullptr, element.c_str())) {
    parsed = FirstMailbox(list);
    g_object_unref(list);
  }
  return parsed;
}

}  // namespace

std::string MailAddress(std::string_view from) {
  InitGMime();
  std::vector<std::string> elements = ListElements(from);
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    std::string parsed;
    // Elements beyond these limits skip the parser but still get the text search below.
    if (i < kParsedElements && element.size() <= kParsedElementBytes) {
      parsed = ParsedAddress(element);
      // The parser joins words to an obsolete local part ("はなこ .user@x"
      // gives "はなこ.user@x"); an address that is not in the text as
      // written yields to the fallbacks below when they find one.
      if (!parsed.empty() && element.find(parsed) != std::string::npos) return parsed;
    }
    std::string fallback = Fallback(element);
    if (!fallback.empty()) return fallback;
    // Reached when the search finds no usable word: in "user @ x.jp" the only word with an at sign
    // is "@" itself, which it refuses.
    if (!parsed.empty()) return parsed;
  }
  return {};
}

namespace {
std::string Fallback(const std::string& text) {
  // The last "<" counts, since a display name may hold others before it. Without a closing ">" the
  // rest of the text is taken.
  size_t open = text.rfind('<');
  if (open != std::string::npos) {
    size_t close = text.find('>', open);
    std::string inside = Trim(
        text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
    if (HasAt(inside) && inside.find_first_of(" \t") == std::string::npos) return inside;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n,;", pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\r\n,;", start);
    std::string word =
        Trim(text.substr(start, end == std::string::npos ? end : end - start), "\"'()<>[]:");
    // HasAt also guarantees the word is not empty, which front() and back() need.
    if (HasAt(word) && word.front() != '@' && word.back() != '@') return word;
    pos = end;
  }
  return {};
}
}  // namespace

// The type decides, not the content: the number 41578 gives 2013/10/31 00:00:00, the text "41578"
// gives nullopt.
std::optional<std::string> FormatDate(const automation::Variant& value) {
  using T = automation::Variant::Type;
  switch (value.type()) {
    case T::Date:
    case T::Double:
    case T::Int32:
      return FromDays(value.ToDouble());
    case T::Text:
      return FromText(value.AsText());
    default:
      return std::nullopt;
  }
}

automation::ObjectPtr CreateComponent() { return std::make_shared<Component>(); }

}  // namespace letterwise
