// Small text helpers of the module: letter case as mail headers know it
// (ASCII only), and values of a field made fit to show.
#pragma once

#include <string>
#include <string_view>

namespace mailauth {

// ASCII letters lower-cased; every other byte as it is, so that a domain
// in UTF-8 compares as given.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

inline std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A value from a field, for a reason or a journal line: on one line, and
// no longer than a domain name can be (253 bytes), cut before a UTF-8
// sequence rather than inside it.
inline std::string OneLine(std::string_view value) {
  constexpr size_t kLongest = 253;
  std::string out;
  bool cut = value.size() > kLongest;
  if (cut) {
    size_t end = kLongest;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value = value.substr(0, end);
  }
  for (char c : value) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  if (cut) out += "…";
  return out;
}

}  // namespace mailauth
