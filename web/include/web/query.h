// The display page's query: which month a reader asks for.
//
//   ?Year=2026&Month=4     that month (the feed's item links look like this)
//
// Names compare without case, values may be percent-encoded; the first
// occurrence of a name counts. Nothing of the query is used but the two
// numbers, so nothing a reader sends can reach a file path or the page.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace web {

struct MonthQuery {
  enum class Kind {
    kNone,     // no Year and no Month: the reader asked for nothing
    kInvalid,  // present, but not both numbers in range
    kMonth,    // year 1..9999, month 1..12
  };
  Kind kind = Kind::kNone;
  int year = 0;
  int month = 0;
};

// Longer query strings are not looked at (they are answered as kInvalid).
inline constexpr size_t kMaxQueryBytes = 1024;

MonthQuery ParseMonthQuery(std::string_view query);

// A form's fields (application/x-www-form-urlencoded, as a reply form
// posts them): name -> value, percent- and "+"-decoded, names exact, the
// first occurrence counts; a field that cannot be decoded is left out.
std::map<std::string, std::string> ParseForm(std::string_view body);

// A URL's path as a browser sends it: every byte outside what a path may
// hold as it is percent-encoded, escapes in upper case, and an escape of a
// byte that needs none ("%2F" aside) written as the byte.
std::string BrowserPath(std::string_view path);

}  // namespace web
