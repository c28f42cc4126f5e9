/*
 * Converts between the keys of a hive and the text of a .reg file, in both directions. Export
 * walks a key depth first, writing a bracketed line for the key, then its values, then its
 * subkeys, and throws FormatError at the first thing it cannot write. Import decodes the bytes to
 * UTF-8, splits them into lines and builds an ordered list of changes without touching a hive, so
 * a malformed file is refused before anything is written; a separate step applies the list. Both
 * directions share one name rule and the Unicode helpers, so a change to the quoting or the hex
 * layout on one side needs its counterpart on the other.
 */
#include "regfile.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace regtool {
namespace {

using hive::Value;
using hive::ValueType;

// --- Unicode -----------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool DecodeUtf8(std::string_view s, std::u32string* out) {
  // On failure `out` keeps the code points decoded so far, so callers must look at the result
  // before using it.
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      // The lead bytes c0 and c1 are left out of this range because they could only begin overlong
      // forms of ASCII. That is why the range check further down needs no case for two bytes.
      cp = b0 & 0x1f;
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      cp = b0 & 0x0f;
      len = 3;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused here, before its continuation bytes
    // are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Three bytes must encode at least U+0800 and four at least U+10000, otherwise a shorter form
    // exists. For example e0 80 80 passes the continuation check but gives 0 and is refused here.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    if (out) out->push_back(cp);
    i += len;
  }
  return true;
}

// A null `out` makes the decoder check without storing anything.
bool IsUtf8(std::string_view s) { return DecodeUtf8(s, nullptr); }

// Expects a valid code point and does not check it; the UTF-16 reader has already refused lone
// surrogates. U+20AC takes the three-byte branch: 0x20ac >> 12 is 2, giving e2, then 82 and ac.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Code points from U+10000 up become a surrogate pair. For U+1F600 the remainder is 0xf600; its
// top bits give d83d and its low ten bits de00, stored as 3d d8 00 de.
void AppendUtf16Le(std::vector<uint8_t>& out, char32_t cp) {
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xff));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  if (cp < 0x10000) {
    unit(cp);
  } else {
    cp -= 0x10000;
    unit(0xd800 + (cp >> 10));
    unit(0xdc00 + (cp & 0x3ff));
  }
}

// UTF-16 (little- or big-endian) to UTF-8; nullopt for an odd length or a
// lone surrogate.
std::optional<std::string> Utf16ToUtf8(const uint8_t* p, size_t n, bool bigEndian) {
  // With an even length, p[i + 1] in the loop is always in range.
  if (n % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = bigEndian ? (p[i] << 8 | p[i + 1]) : (p[i] | p[i + 1] << 8);
    if (u >= 0xd800 && u <= 0xdbff) {
      // A high surrogate needs two more bytes, i + 2 and i + 3, so one at the very end is refused
      // rather than read past.
      if (i + 3 >= n) return std::nullopt;
      char32_t v = bigEndian ? (p[i + 2] << 8 | p[i + 3]) : (p[i + 2] | p[i + 3] << 8);
      if (v < 0xdc00 || v > 0xdfff) return std::nullopt;
      // The inverse of the split in AppendUtf16Le: d83d and de00 give 0x10000 + 0xf400 + 0x200,
      // which is 0x1f600. The extra step of i then skips the low half, which would otherwise be
      // refused as a lone surrogate.
      u = 0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00);
      i += 2;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return std::nullopt;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// --- Names -------------------------------------------------------------------

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Pads to at least four digits, so 7 becomes U+0007; larger code points simply print longer.
std::string CodePointName(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// A name for a message: control characters and bytes that are not UTF-8
// shown by their codes, so that a message never carries them itself.
std::string Visible(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    std::u32string one;
    // Tries one to four bytes until they decode. The first length that succeeds holds exactly one
    // character, so `one` has at most one element. If none succeeds, only the byte at i is shown
    // by its code and the scan resumes at the next byte, so valid text after a bad byte still
    // appears as text.
    size_t len = 1;
    while (len <= 4 && i + len <= name.size() && !DecodeUtf8(name.substr(i, len), &one)) ++len;
    if (one.empty()) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<%02X>", static_cast<unsigned char>(name[i]));
      out += buf;
      ++i;
      continue;
    }
    if (IsControl(one[0]))
      out += "<" + CodePointName(one[0]) + ">";
    else
      out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

// --- Writing -----------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An empty name is the key's default value, the one written as @ in the file.
std::string Where(const std::string& key, const std::string& name) {
  return key + (name.empty() ? std::string(" (default value)") : "\\" + name);
}

// `where` only serves the error message. No terminator is added; callers append it, because a
// single text and a list end differently.
std::vector<uint8_t> Utf16Of(const std::string& text, const std::string& where) {
  std::u32string cps;
  if (!DecodeUtf8(text, &cps)) throw FormatError("cannot export " + where + ": it is not UTF-8");
  std::vector<uint8_t> out;
  for (char32_t cp : cps) AppendUtf16Le(out, cp);
  return out;
}

// "hex(7):61,00,..." wrapped at 80 columns with "\" as other editors do, so
// that long values stay readable.
std::string HexData(const std::string& prefix, const std::vector<uint8_t>& bytes) {
  std::string out = prefix;
  // The column counts from the prefix, so the first line holds fewer bytes when the value name is
  // long.
  size_t column = prefix.size();
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
    column += 2;
    // The comma and the wrap come only between bytes, so the last line never ends in a comma or a
    // backslash, and empty data gives the bare prefix.
    if (i + 1 < bytes.size()) {
      out += ',';
      ++column;
      // At 76 there is still room for two digits, a comma and the backslash, which makes 80. A
      // continuation line starts at column 2 and grows by 3 per byte, so it breaks after 25 bytes,
      // at 77. A prefix that is already long gets one byte before the first break.
      if (column > 76) {
        out += "\\\r\n  ";
        column = 2;
      }
    }
  }
  return out;
}

std::string ValueLine(const std::string& key, const std::string& name, const Value& v) {
  // The name is made visible before it is checked, because the message about a bad name has to
  // quote that same name.
  const std::string where = Where(key, Visible(name));
  if (auto fault = NameFault(name); !fault.empty())
    throw FormatError("cannot export " + where + ": its name " + fault);
  const std::string head = (name.empty() ? std::string("@") : Quote(name)) + "=";
  switch (v.type) {
    case ValueType::String: {
      // A text with a line break or NUL cannot stand between quotes; hex(1)
      // carries it unchanged.
      if (IsUtf8(v.text) && v.text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos)
        return head + Quote(v.text);
      // Text that is not UTF-8 also arrives here, and Utf16Of then throws instead of writing
      // altered bytes.
      auto bytes = Utf16Of(v.text, where);
      // The terminating NUL as one UTF-16 unit. Reading strips exactly one, so a text that itself
      // ends in NUL keeps its own.
      bytes.insert(bytes.end(), {0, 0});
      return HexData(head + "hex(1):", bytes);
    }
    case ValueType::ExpandString: {
      auto bytes = Utf16Of(v.text, where);
      bytes.insert(bytes.end(), {0, 0});
      return HexData(head + "hex(2):", bytes);
    }
    case ValueType::MultiString: {
      std::vector<uint8_t> bytes;
      for (const auto& s : v.strings) {
        // NUL separates the items, so an item holding one would come back as two.
        if (s.find('\0') != std::string::npos)
          throw FormatError("cannot export " + where + ": an item holds a NUL character");
        auto item = Utf16Of(s, where);
        bytes.insert(bytes.end(), item.begin(), item.end());
        bytes.insert(bytes.end(), {0, 0});
      }
      // The NUL that ends the list. The list {"a"} becomes 61,00,00,00,00,00 and an empty list
      // just 00,00, which ItemsOfUtf16 tells apart from a list of one empty item, 00,00,00,00.
      bytes.insert(bytes.end(), {0, 0});
      return HexData(head + "hex(7):", bytes);
    }
    case ValueType::Binary:
      return HexData(head + "hex:", v.bytes);
    case ValueType::DWord: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v.number & 0xffffffffu));
      return head + "dword:" + buf;
    }
    case ValueType::QWord: {
      std::vector<uint8_t> bytes;
      // Lowest byte first, as the hex(b) reader expects: 258 is written as
      // 02,01,00,00,00,00,00,00.
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v.number >> (8 * i)));
      return HexData(head + "hex(b):", bytes);
    }
  }
  throw FormatError("cannot export " + where + ": unknown value type");
}

// Appends the key and everything below it to `out`. If a key or value deep in the tree is refused,
// the exception leaves `out` half written, so the text must not be used after a throw.
void ExportTree(hive::Hive& h, const std::string& key, std::string& out) {
  if (auto fault = NameFault(key); !fault.empty())
    throw FormatError("cannot export the key " + Visible(key) + ": its name " + fault);
  if (key.find_first_of("[]") != std::string::npos)
    throw FormatError("cannot export the key " + key + ": its name cannot stand in a .reg file");
  out += "[" + key + "]\r\n";
  // A value line belongs to the last bracketed line above it, so all values of this key have to be
  // written before the first subkey.
  for (const auto& [name, value] : h.Values(key)) out += ValueLine(key, name, value) + "\r\n";
  out += "\r\n";
  for (const auto& sub : h.SubKeys(key)) ExportTree(h, key + "\\" + sub, out);
}

// --- Reading -----------------------------------------------------------------

[[noreturn]] void Fail(int line, const std::string& why) {
  // Does not return, which callers rely on: they go on to dereference an optional or use a parsed
  // value right after a check that calls this.
  throw FormatError("line " + std::to_string(line) + ": " + why);
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
// Takes off a carriage return as well, unlike TrimLeft.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The file as UTF-8 text, whatever its mark.
std::string DecodeFile(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // The order of the two mark bytes decides the byte order, and the mark itself is not passed on.
  // Without a UTF-16 mark the bytes are taken as they are, less a UTF-8 mark; ParseRegFile checks
  // them line by line so that it can name the bad line.
  if (bytes.size() >= 2 && ((p[0] == 0xff && p[1] == 0xfe) || (p[0] == 0xfe && p[1] == 0xff))) {
    auto text = Utf16ToUtf8(p + 2, bytes.size() - 2, p[0] == 0xfe);
    if (!text) throw FormatError("the file is not valid UTF-16");
    return *text;
  }
  if (bytes.size() >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf) bytes.remove_prefix(3);
  return std::string(bytes);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= matters: empty text still yields one empty line, and text ending in a line break yields
  // an empty last one. No line is dropped, so an index plus one is the line number shown in
  // messages.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A quoted text at the start of `s`, with \\ and \" as its only escapes; `s`
// is left after the closing quote.
std::string ReadQuoted(std::string_view& s, int line, const char* what) {
  // `s` moves only on success. What follows the closing quote is left for the caller to judge: an
  // = after a name, nothing after a text.
  if (s.empty() || s.front() != '"') Fail(line, std::string("expected a quoted ") + what);
  std::string out;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
        Fail(line, std::string("a backslash in a ") + what +
                       " must be written \\\\ (only \\\\ and \\\" are escapes)");
      // Steps over the backslash and keeps the character after it, so an escaped quote does not
      // reach the test that ends the text.
      c = s[++i];
    }
    out += c;
  }
  if (i >= s.size()) Fail(line, std::string("the quoted ") + what + " has no closing quote");
  s.remove_prefix(i + 1);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> ReadHexBytes(std::string_view s, int line) {
  std::vector<uint8_t> out;
  s = TrimRight(TrimLeft(s));
  // No bytes at all is valid: this is how an empty binary value looks.
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view token = TrimRight(
        TrimLeft(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start)));
    const bool last = comma == std::string_view::npos;
    // Only a comma after at least one byte may end the data. A lone comma or two in a row still
    // fails below as an empty byte.
    if (token.empty() && last && !out.empty()) break;  // a trailing comma
    if (token.empty() || token.size() > 2 || HexDigit(token[0]) < 0 ||
        (token.size() == 2 && HexDigit(token[1]) < 0))
      Fail(line, "\"" + std::string(token) + "\" is not a hex byte (write bytes as 0a,ff,...)");
    // A single digit counts as a whole byte, so "a" reads as 0a.
    out.push_back(static_cast<uint8_t>(
        token.size() == 1 ? HexDigit(token[0]) : HexDigit(token[0]) * 16 + HexDigit(token[1])));
    if (last) break;
    start = comma + 1;
  }
  return out;
}

std::string TextOfUtf16(const std::vector<uint8_t>& bytes, int line, bool stripOneNul) {
  auto text = Utf16ToUtf8(bytes.data(), bytes.size(), false);
  if (!text) Fail(line, "the hex data is not UTF-16LE text");
  // Removes one NUL at most and accepts text without any, so data written with or without a
  // terminator gives the same string.
  if (stripOneNul && !text->empty() && text->back() == '\0') text->pop_back();
  return *text;
}

// The items of a REG_MULTI_SZ: each ends with NUL and one more NUL ends the
// list, so that an empty item and an empty list stay apart.
std::vector<std::string> ItemsOfUtf16(const std::vector<uint8_t>& bytes, int line) {
  std::string text = TextOfUtf16(bytes, line, false);
  std::vector<std::string> items;
  // These two cases are the empty list, with or without its closing NUL. They must be handled
  // first, since the loop below would turn a single NUL into one empty item.
  if (text.empty() || text == std::string(1, '\0')) return items;
  // Drops the NUL that ends the list and leaves the one that ends the last item. "a", NUL, "b",
  // NUL, NUL thus gives two items, not a third empty one.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, std::string(2, '\0')) == 0)
    text.pop_back();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // A last item without its NUL is still kept.
  if (start < text.size()) items.push_back(text.substr(start));
  return items;
}

// Reads what stands after the = sign. `index` is the line the data starts on and moves to the last
// continuation line consumed, so the caller's loop carries on after it. Errors name `line`, the
// first line of the value, even when the bad byte is further down.
Value ReadData(std::string_view data, int line, const std::vector<std::string>& lines,
               size_t& index) {
  if (!data.empty() && data.front() == '"') {
    std::string_view rest = data;
    std::string text = ReadQuoted(rest, line, "text");
    if (!TrimLeft(rest).empty()) Fail(line, "unexpected text after the closing quote");
    return Value::String(std::move(text));
  }
  // Only the data is lowered, so the prefixes passed in must be in lower case.
  auto startsWith = [&](std::string_view prefix) {
    if (data.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
    return true;
  };
  if (startsWith("dword:")) {
    std::string_view digits = TrimRight(data.substr(6));
    uint32_t n = 0;
    // Eight hex digits are the most that fit the 32-bit number built below. Fewer are fine:
    // "dword:1f" is 31.
    if (digits.empty() || digits.size() > 8) Fail(line, "dword: takes 1 to 8 hex digits");
    for (char c : digits) {
      if (HexDigit(c) < 0) Fail(line, "dword: takes 1 to 8 hex digits");
      n = n * 16 + static_cast<uint32_t>(HexDigit(c));
    }
    return Value::DWord(n);
  }
  // Plain hex: means binary, the same as hex(3):.
  int type = 3;
  std::string_view rest;
  if (startsWith("hex:")) {
    rest = data.substr(4);
  } else if (startsWith("hex(")) {
    size_t close = data.find("):");
    if (close == std::string_view::npos || close <= 4 || close > 12)
      Fail(line, "hex(N): needs its type number");
    type = 0;
    for (char c : data.substr(4, close - 4)) {
      if (HexDigit(c) < 0) Fail(line, "hex(N): needs a hex type number");
      type = type * 16 + HexDigit(c);
    }
    rest = data.substr(close + 2);
  } else {
    Fail(line,
         "cannot read the data; expected \"text\", dword:, hex:, hex(1):, hex(2):, hex(7):, "
         "hex(b): or - (to delete)");
  }
  // Long hex data goes on over several lines, each but the last ending in "\".
  std::string joined(TrimRight(rest));
  while (!joined.empty() && joined.back() == '\\') {
    // The backslash goes and the next line is attached without its indentation, so "0a,\" followed
    // by "  0b" becomes "0a,0b". A comment line in between is not skipped; it would be joined too
    // and then refused as a bad byte.
    joined.pop_back();
    std::string_view next =
        index + 1 < lines.size() ? TrimRight(TrimLeft(lines[index + 1])) : std::string_view();
    // A cut-off file often ends right there; better refused than taken short.
    if (next.empty()) Fail(line, "the hex data ends with \\ but no line of data follows");
    joined += next;
    ++index;
  }
  auto bytes = ReadHexBytes(joined, line);
  switch (type) {
    case 1:
      return Value::String(TextOfUtf16(bytes, line, true));
    case 2:
      return Value::String(TextOfUtf16(bytes, line, true), ValueType::ExpandString);
    case 3:
      return Value::Binary(std::move(bytes));
    case 4: {
      if (bytes.size() != 4) Fail(line, "hex(4): takes exactly 4 bytes");
      uint32_t n = 0;
      // Walks from the highest byte down because the data is stored lowest byte first: 2a,01,00,00
      // gives 0x12a, or 298.
      for (int i = 3; i >= 0; --i) n = n << 8 | bytes[static_cast<size_t>(i)];
      return Value::DWord(n);
    }
    case 7:
      return Value::Multi(ItemsOfUtf16(bytes, line));
    case 0xb: {
      if (bytes.size() != 8) Fail(line, "hex(b): takes exactly 8 bytes");
      uint64_t n = 0;
      for (int i = 7; i >= 0; --i) n = n << 8 | bytes[static_cast<size_t>(i)];
      return Value::QWord(n);
    }
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%x", type);
      Fail(line, std::string("hex(") + buf +
                     "): is a value type this registry does not hold (it holds REG_SZ, "
                     "REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ and REG_QWORD)");
    }
  }
}

}  // namespace

// Returns an empty string for a good name, otherwise a phrase starting with a verb that callers
// append to words such as "the key name ". Backslashes pass, so it also takes whole key paths, and
// an empty name has no fault.
std::string NameFault(std::string_view name) {
  std::u32string cps;
  if (!DecodeUtf8(name, &cps)) return "is not UTF-8 text";
  for (char32_t cp : cps) {
    if (cp == 0) return "holds a NUL character (U+0000)";
    if (IsControl(cp))
      return "holds the control character " + CodePointName(cp) +
             "; names may not hold control characters";
  }
  return {};
}

// Applies the changes in list order, which matters when a file deletes a key and then creates it
// again. `done` must not be null.
void ApplyChanges(hive::Hive& h, const std::vector<Change>& changes, size_t* done) {
  *done = 0;
  h.WriteTogether([&] {
    for (const auto& c : changes) {
      switch (c.kind) {
        case Change::Kind::CreateKey:
          h.CreateKey(c.key);
          break;
        case Change::Kind::DeleteKey:
          h.DeleteKey(c.key);
          break;
        case Change::Kind::SetValue:
          h.SetValue(c.key, c.name, c.value);
          break;
        case Change::Kind::DeleteValue:
          h.DeleteValue(c.key, c.name);
          break;
      }
      // Counted only after the call has returned, so when a change throws, *done is the index of
      // that change and its `line` can be looked up.
      ++*done;
    }
  });
}

// Returns the text only when the whole tree could be written; a FormatError from any key or value
// below passes through to the caller.
std::string ExportKey(hive::Hive& h, const std::string& storedKey) {
  std::string out(kHeader);
  out += "\r\n\r\n";
  ExportTree(h, storedKey, out);
  return out;
}

// Gives the changes in file order, each with its line number and the canonical form of its key.
// The first error throws, so no partial list is returned.
std::vector<Change> ParseRegFile(std::string_view bytes) {
  const std::string text = DecodeFile(bytes);
  const auto lines = SplitLines(text);
  std::vector<Change> changes;
  bool sawHeader = false;
  std::string key;  // the current key; empty before the first or after a deletion
  for (size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i + 1);
    if (!IsUtf8(lines[i]))
      Fail(line, "not UTF-8 text (save the file as UTF-8 or as UTF-16 with its byte order mark)");
    // `s` is a view into `lines`, which therefore has to stay alive and unchanged through the
    // loop.
    std::string_view s = TrimRight(TrimLeft(lines[i]));
    if (s.empty() || s.front() == ';') continue;
    if (!sawHeader) {
      if (s == "REGEDIT4")
        Fail(line, "REGEDIT4 files are in a legacy code page; save it as \"" +
                       std::string(kHeader) + "\" in UTF-8");
      if (s != kHeader) Fail(line, "the file must begin with \"" + std::string(kHeader) + "\"");
      sawHeader = true;
      continue;
    }
    if (s.front() == '[') {
      if (s.back() != ']') Fail(line, "a key line must end with ]");
      // "[-" marks a deletion. The path then loses three characters instead of two, so "[-A\B]"
      // gives "A\B".
      const bool remove = s.size() > 1 && s[1] == '-';
      std::string_view path = s.substr(remove ? 2 : 1, s.size() - (remove ? 3 : 2));
      if (auto fault = NameFault(path); !fault.empty()) Fail(line, "the key name " + fault);
      // An export could not write such a key back, so it is not taken in.
      if (path.find_first_of("[]") != std::string_view::npos)
        Fail(line, "the key name holds [ or ], which cannot stand in a .reg file");
      auto canonical = hive::CanonicalKey(path);
      if (!canonical) Fail(line, "\"" + std::string(path) + "\" is not a key of this registry");
      // A canonical key without a backslash is a root key, and the file may neither create nor
      // delete one.
      if (canonical->find('\\') == std::string::npos)
        Fail(line, "a root key cannot be " + std::string(remove ? "deleted" : "written"));
      Change c;
      c.kind = remove ? Change::Kind::DeleteKey : Change::Kind::CreateKey;
      c.key = *canonical;
      c.line = line;
      changes.push_back(std::move(c));
      // Cleared after a deletion so that a value line below it is refused; otherwise it would go
      // to the deleted key.
      key = remove ? std::string() : *canonical;
      continue;
    }
    if (s.front() != '@' && s.front() != '"') Fail(line, "expected [key], \"name\"=data or @=data");
    if (key.empty()) Fail(line, "a value must follow the [key] it belongs to");
    Change c;
    c.key = key;
    c.line = line;
    if (s.front() == '@') {
      // For @ the name stays empty, which means the default value. An empty quoted name ends up
      // the same.
      s.remove_prefix(1);
    } else {
      c.name = ReadQuoted(s, line, "value name");
      if (auto fault = NameFault(c.name); !fault.empty())
        Fail(line, "the value name \"" + Visible(c.name) + "\" " + fault);
    }
    s = TrimLeft(s);
    if (s.empty() || s.front() != '=') Fail(line, "expected = after the value name");
    s = TrimLeft(s.substr(1));
    // Only a bare minus deletes the value; "-" in quotes is an ordinary text and goes to ReadData.
    if (s == "-") {
      c.kind = Change::Kind::DeleteValue;
    } else {
      c.kind = Change::Kind::SetValue;
      // `i` is passed by reference and may move on here, so that continuation lines are not read
      // again as lines of their own. `line` was fixed before and still names the start of the
      // value.
      c.value = ReadData(s, line, lines, i);
    }
    changes.push_back(std::move(c));
  }
  // Reached without a header only if every line was blank or a comment, since any other first line
  // has already failed above.
  if (!sawHeader)
    throw FormatError("the file is empty; a .reg file begins with \"" + std::string(kHeader) +
                      "\"");
  return changes;
}

}  // namespace regtool
