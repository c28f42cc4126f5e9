#include "web/query.h"

#include <optional>
#include <string>

namespace web {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding and "+" as a space, as forms send them; nullopt for a
// "%" that is not followed by two hex digits.
std::optional<std::string> Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits only (no sign, no spaces), at most four of them after any
// leading zeros, so that the value always fits.
std::optional<int> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int value = 0, significant = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > 0 || c != '0') ++significant;
    if (significant > 4) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

MonthQuery ParseMonthQuery(std::string_view query) {
  MonthQuery result;
  if (query.size() > kMaxQueryBytes) {
    result.kind = MonthQuery::Kind::kInvalid;
    return result;
  }
  // A value that cannot be decoded is kept as a text that is no number.
  std::optional<std::string> year, month;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = Decode(pair.substr(0, eq));
    auto value = Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name) continue;  // a name we cannot read is not one of ours
    std::optional<std::string>* slot = SameName(*name, "Year")    ? &year
                                       : SameName(*name, "Month") ? &month
                                                                  : nullptr;
    if (slot && !*slot) *slot = value.value_or("%");
  }
  if (!year && !month) return result;
  result.kind = MonthQuery::Kind::kInvalid;
  if (!year || !month) return result;
  auto y = Number(*year), m = Number(*month);
  if (!y || !m || *y < 1 || *y > 9999 || *m < 1 || *m > 12) return result;
  result.kind = MonthQuery::Kind::kMonth;
  result.year = *y;
  result.month = *m;
  return result;
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = Decode(pair.substr(0, eq));
    auto value = Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

// A path as a browser sends it: every byte outside what a path may hold as
// it is percent-encoded, escapes in upper case, and an escape of a byte that
// needs none written as the byte. So "/日記/", "/%e6%97%a5%e8%a8%98/" and
// the browser's "/%E6%97%A5%E8%A8%98/" are one path, and no byte of it can
// end a header or a cookie attribute.
std::string BrowserPath(std::string_view raw) {
  static constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      c = static_cast<unsigned char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
      // "%2F" is not a "/": it stays an escape.
      if (c != '/' && kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
        continue;
      }
    } else if (kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace web
