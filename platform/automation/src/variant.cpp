#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "automation/error.h"
#include "automation/object.h"
#include "automation/variant.h"

namespace automation {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date has era 4, year of
  // era 369 and day of year 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, which would otherwise reach the next year too
  // early. For 1970-01-01, doe 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kEpochOffset = 25569;  // 1899-12-30 to 1970-01-01

std::string DateText(Date date) {
  // Whole seconds, the way automation rounds a date for display.
  int64_t total = std::llround(date.days * 86400.0);
  // Rounds down, so secs stays within 0 to 86399 for dates before the epoch too. For -0.25 days,
  // total is -21600, day is -1 and secs is 64800, which prints as 1899/12/29 18:00:00. As the
  // rounding to seconds came first, 23:59:59.6 carries into the next day.
  int64_t day = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t secs = total - day * 86400;
  int y, m, d;
  CivilFromDays(day - kEpochOffset, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", y, m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Fifteen significant digits hide binary noise, so 0.1 + 0.2 prints as 0.3.
  std::snprintf(buf, sizeof buf, "%.15G", v);
  std::string s = buf;
  // "1.5E+20" as automation writes it; printf gives "1.5E+20" already, but
  // pads the exponent to two digits, which automation does not.
  auto e = s.find('E');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    // printf always writes a sign after the E, so the first character is never a digit: 1E-07
    // splits into '-' and "07" and ends as 1E-7.
    char sign = exp[0];
    exp = exp.substr(1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + sign + exp;
  }
  return s;
}

[[noreturn]] void Mismatch(const char* to, Variant::Type from) {
  throw Error(kTypeMismatch,
              std::string("Type mismatch: cannot convert ") + TypeName(from) + " to " + to);
}

}  // namespace

// The month must be 1 to 12. Noon on 1899-12-31 gives 1 + 43200 / 86400 = 1.5.
Date Date::FromParts(int year, int month, int day, int hour, int minute, int second) {
  double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                  static_cast<unsigned>(day)) +
                                    kEpochOffset);
  return Date{days + (hour * 3600 + minute * 60 + second) / 86400.0};
}

Date Date::Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // std::tm counts years from 1900 and months from 0.
  return FromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
}

const char* TypeName(Variant::Type type) {
  switch (type) {
    case Variant::Type::Empty: return "Empty";
    case Variant::Type::Null: return "Null";
    case Variant::Type::Bool: return "Boolean";
    case Variant::Type::Int32: return "Long";
    case Variant::Type::Double: return "Double";
    case Variant::Type::Date: return "Date";
    case Variant::Type::Text: return "String";
    case Variant::Type::Array: return "Array";
    case Variant::Type::Object: return "Object";
  }
  return "?";
}

// Checks the whole grammar by hand before strtod sees the text, because strtod would also accept
// hexadecimal, "inf" and "nan" and would stop quietly at trailing characters.
std::optional<double> ParseNumber(std::string_view text) {
  size_t i = 0, n = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && space(text[i])) ++i;
  while (n > i && space(text[n - 1])) --n;
  std::string_view t = text.substr(i, n - i);
  if (t.empty()) return std::nullopt;
  size_t p = 0;
  if (t[p] == '+' || t[p] == '-') ++p;
  size_t digits = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++digits;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+" do
  // not.
  if (digits == 0) return std::nullopt;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    size_t q = p + 1;
    if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
    size_t expDigits = 0;
    while (q < t.size() && t[q] >= '0' && t[q] <= '9') ++q, ++expDigits;
    if (expDigits == 0) return std::nullopt;
    p = q;
  }
  if (p != t.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string copy(t);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  // A text too large for a double, such as "1e999", comes back as infinity.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

std::optional<int32_t> RoundToInt32(double value) {
  if (std::isnan(value)) return std::nullopt;
  double r = std::nearbyint(value);  // the default rounding mode: halves to even
  // Tested after rounding: 2147483647.4 fits, but 2147483647.5 rounds to 2147483648 and does not.
  // Infinities fail here as well.
  if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(r);
}

std::string Variant::ToText() const {
  // type() is the index of the alternative held, so the Type enumerators must stay in the same
  // order as the alternatives of value_.
  switch (type()) {
    case Type::Empty: return {};
    case Type::Null:
      throw Error(kInvalidUseOfNull, "Invalid use of Null: a null value has no text");
    case Type::Bool: return std::get<bool>(value_) ? "True" : "False";
    case Type::Int32: return std::to_string(std::get<int32_t>(value_));
    case Type::Double: return DoubleText(std::get<double>(value_));
    case Type::Date: return DateText(std::get<Date>(value_));
    case Type::Text: return std::get<std::string>(value_);
    case Type::Array:
    case Type::Object: Mismatch("String", type());
  }
  return {};
}

double Variant::ToDouble() const {
  switch (type()) {
    case Type::Empty: return 0;
    // True is -1 as a number, and ToInt32 gives the same.
    case Type::Bool: return std::get<bool>(value_) ? -1 : 0;
    case Type::Int32: return std::get<int32_t>(value_);
    case Type::Double: return std::get<double>(value_);
    case Type::Date: return std::get<Date>(value_).days;
    case Type::Text: {
      auto v = ParseNumber(std::get<std::string>(value_));
      if (!v) Mismatch("Double", type());
      return *v;
    }
    case Type::Null:
      throw Error(kInvalidUseOfNull, "Invalid use of Null: a null value has no number");
    default: Mismatch("Double", type());
  }
}

int32_t Variant::ToInt32() const {
  if (type() == Type::Int32) return std::get<int32_t>(value_);
  auto r = RoundToInt32(ToDouble());
  if (!r) throw Error(kOverflow, "Overflow: the number does not fit in 32 bits");
  return *r;
}

bool Variant::ToBool() const {
  if (type() == Type::Bool) return std::get<bool>(value_);
  if (type() == Type::Text) {
    const auto& s = std::get<std::string>(value_);
    if (s == "True" || s == "true" || s == "TRUE") return true;
    if (s == "False" || s == "false" || s == "FALSE") return false;
  }
  // Other texts must be numeric: "0" is false, "-1" is true, and "yes" or an empty text raises a
  // type mismatch.
  return ToDouble() != 0;
}

// The accessors never convert, so AsText refuses a number that ToText would accept. They return
// references into this variant, which hold only until it is assigned or destroyed.
const Array& Variant::AsArray() const {
  if (!IsArray()) Mismatch("Array", type());
  return std::get<Array>(value_);
}
Array& Variant::AsArray() {
  if (!IsArray()) Mismatch("Array", type());
  return std::get<Array>(value_);
}
const ObjectPtr& Variant::AsObject() const {
  if (!IsObject()) Mismatch("Object", type());
  return std::get<ObjectPtr>(value_);
}
const std::string& Variant::AsText() const {
  if (!IsText()) Mismatch("String", type());
  return std::get<std::string>(value_);
}

}  // namespace automation
