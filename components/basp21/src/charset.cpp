#include "charset.h"

#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>

namespace basp21 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Length of the valid UTF-8 sequence at the front of `s`, 0 when broken.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// One iconv pass. Strict: nullopt at the first byte that does not convert.
// Lossy: such a byte becomes U+FFFD and conversion goes on.
std::optional<std::string> Convert(std::string_view bytes, const char* from, bool strict) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[4096];
  bool failed = false;
  while (inLeft > 0) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut at the end): skip one byte.
    if (strict) {
      failed = true;
      break;
    }
    out += kReplacement;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  if (!failed) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(buffer, static_cast<size_t>(o - buffer));
  }
  iconv_close(cd);
  if (failed) return std::nullopt;
  // glibc passes a few odd bytes through; never hand out anything invalid.
  if (!IsValidUtf8(out)) return RepairUtf8(out);
  return out;
}

std::string ConvertLossy(std::string_view bytes, const char* from) {
  auto r = Convert(bytes, from, false);
  return r ? *r : RepairUtf8(bytes);
}

bool HasEightBit(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

bool HasIso2022Escape(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '\x1B' && (s[i + 1] == '$' || s[i + 1] == '(')) return true;
  return false;
}

size_t CountHalfwidthKana(std::string_view utf8) {
  // U+FF61..U+FF9F is EF BD A1..EF BE 9F.
  size_t n = 0;
  for (size_t i = 0; i + 2 < utf8.size(); ++i) {
    auto a = static_cast<unsigned char>(utf8[i]), b = static_cast<unsigned char>(utf8[i + 1]),
         c = static_cast<unsigned char>(utf8[i + 2]);
    if (a == 0xEF && ((b == 0xBD && c >= 0xA1) || (b == 0xBE && c <= 0x9F))) ++n;
  }
  return n;
}

// The iconv name for a MIME label, or nullptr for the Japanese forms that
// are decoded here, or "" when the label is unknown or says nothing.
enum class Family { Unlabelled, Utf8, Iso2022Jp, Iconv };
struct Label {
  Family family;
  std::string iconvName;
};

Label Classify(std::string_view charset) {
  std::string c = Lower(charset);
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
  while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.erase(c.begin());
  if (c.empty() || c == "us-ascii" || c == "ascii" || c == "us_ascii" || c == "ansi_x3.4-1968" ||
      c == "unknown-8bit" || c == "x-unknown" || c == "8bit" || c == "default")
    return {Family::Unlabelled, ""};
  if (c == "utf-8" || c == "utf8" || c == "x-utf-8" || c == "utf-8-sig") return {Family::Utf8, ""};
  // Shift_JIS as senders mean it: Windows code page 932, with ①, ㈱, 髙
  // and the Windows forms of ～ and −.
  if (c == "shift_jis" || c == "shift-jis" || c == "sjis" || c == "x-sjis" || c == "s-jis" ||
      c == "ms_kanji" || c == "csshiftjis" || c == "windows-31j" || c == "cp932" ||
      c == "x-ms-cp932" || c == "ms932" || c == "shift_jisx0213" || c == "x-sjis-docomo" ||
      c == "x-sjis-kddi" || c == "x-sjis-softbank")
    return {Family::Iconv, "CP932"};
  if (c == "iso-2022-jp" || c == "csiso2022jp" || c == "iso2022jp" || c == "jis" ||
      c == "iso-2022-jp-ms" || c == "iso-2022-jp-kddi" || c == "x-iso-2022-jp" || c == "cp50220" ||
      c == "cp50221" || c == "cp50222")
    return {Family::Iso2022Jp, ""};
  if (c == "euc-jp" || c == "x-euc-jp" || c == "eucjp" || c == "euc_jp" ||
      c == "cseucpkdfmtjapanese" || c == "euc-jp-ms" || c == "eucjp-ms" || c == "cp51932")
    return {Family::Iconv, "EUC-JP-MS"};
  // Labels that mail programs use for the Windows supersets.
  if (c == "iso-8859-1" || c == "latin1" || c == "iso_8859-1" || c == "us-ascii8")
    return {Family::Iconv, "WINDOWS-1252"};
  if (c == "ks_c_5601-1987" || c == "euc-kr" || c == "ks_c_5601" || c == "ksc5601")
    return {Family::Iconv, "CP949"};
  if (c == "gb2312" || c == "gbk" || c == "x-gbk" || c == "cp936")
    return {Family::Iconv, "GB18030"};
  return {Family::Iconv, Lower(c)};
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = Utf8SequenceLength(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = Utf8SequenceLength(bytes.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Iso2022JpToUtf8(std::string_view s) {
  enum class Mode { Ascii, Kana, Jis0208, Jis0212 };
  Mode mode = Mode::Ascii;
  std::string out;
  out.reserve(s.size() * 2);
  // Double-byte runs are gathered and converted in one go: a JIS X 0208
  // pair maps onto CP932 by arithmetic, and CP932 holds the NEC row 13 and
  // the IBM rows 89-92 at exactly those places, as the Windows decoder does.
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    out += ConvertLossy(run, mode == Mode::Jis0212 ? "EUC-JP-MS" : "CP932");
    run.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      std::string_view rest = s.substr(i + 1);
      Mode next = mode;
      size_t skip = 0;
      if (rest.starts_with("(B") || rest.starts_with("(J") || rest.starts_with("(H")) {
        next = Mode::Ascii;
        skip = 2;
      } else if (rest.starts_with("(I")) {
        next = Mode::Kana;
        skip = 2;
      } else if (rest.starts_with("$B") || rest.starts_with("$@")) {
        next = Mode::Jis0208;
        skip = 2;
      } else if (rest.starts_with("$(Q") || rest.starts_with("$(O") || rest.starts_with("$(B")) {
        next = Mode::Jis0208;
        skip = 3;
      } else if (rest.starts_with("$(D")) {
        next = Mode::Jis0212;
        skip = 3;
      } else if (rest.starts_with("&@")) {
        skip = 2;  // announces a JIS X 0208 revision; the designation follows
      }
      if (skip) {
        if (next != mode) flush();
        mode = next;
        i += skip;
        continue;
      }
      flush();
      out += kReplacement;
      continue;
    }
    if (c == 0x0E) {  // SO: half-width katakana, as CP50221 writes them
      flush();
      mode = Mode::Kana;
      continue;
    }
    if (c == 0x0F) {
      flush();
      mode = Mode::Ascii;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // A line break ends a double-byte run; well-formed text switches back
      // before it, and damaged text must not eat the following lines.
      flush();
      if (mode != Mode::Kana) mode = Mode::Ascii;
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0x80) {
      flush();
      out += kReplacement;
      continue;
    }
    switch (mode) {
      case Mode::Ascii:
        out += static_cast<char>(c);
        break;
      case Mode::Kana:
        if (c >= 0x21 && c <= 0x5F)
          AppendCodePoint(out, 0xFF61 + (c - 0x21));
        else
          out += static_cast<char>(c);
        break;
      case Mode::Jis0208:
      case Mode::Jis0212: {
        if (c < 0x21 || c > 0x7E) {
          flush();
          out += static_cast<char>(c);
          break;
        }
        if (i + 1 >= s.size()) {
          flush();
          out += kReplacement;
          break;
        }
        auto d = static_cast<unsigned char>(s[i + 1]);
        if (d < 0x21 || d > 0x7E) {
          flush();
          out += kReplacement;
          break;
        }
        ++i;
        if (mode == Mode::Jis0212) {
          run += '\x8F';
          run += static_cast<char>(c | 0x80);
          run += static_cast<char>(d | 0x80);
          break;
        }
        unsigned s1 = ((c + 1) >> 1) + (c <= 0x5E ? 0x70 : 0xB0);
        unsigned s2 = d + ((c & 1) ? (d >= 0x60 ? 0x20 : 0x1F) : 0x7E);
        run += static_cast<char>(s1);
        run += static_cast<char>(s2);
        break;
      }
    }
  }
  flush();
  return out;
}

std::string GuessToUtf8(std::string_view bytes) {
  if (!HasEightBit(bytes)) {
    if (HasIso2022Escape(bytes)) return Iso2022JpToUtf8(bytes);
    return RepairUtf8(bytes);  // plain ASCII, save for control bytes
  }
  if (IsValidUtf8(bytes)) return std::string(bytes);
  auto sjis = Convert(bytes, "CP932", true);
  auto euc = Convert(bytes, "EUC-JP-MS", true);
  if (sjis && euc) {
    // EUC-JP read as CP932 turns into a stream of half-width katakana;
    // the reading with fewer of them is the one the writer meant.
    return CountHalfwidthKana(*euc) < CountHalfwidthKana(*sjis) ? *euc : *sjis;
  }
  if (sjis) return *sjis;
  if (euc) return *euc;
  return ConvertLossy(bytes, "CP932");
}

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  Label label = Classify(charset);
  switch (label.family) {
    case Family::Unlabelled:
      return GuessToUtf8(bytes);
    case Family::Utf8:
      return RepairUtf8(bytes);
    case Family::Iso2022Jp:
      // Mail labelled ISO-2022-JP but sent in 8 bits is really something else.
      if (HasEightBit(bytes)) return GuessToUtf8(bytes);
      return Iso2022JpToUtf8(bytes);
    case Family::Iconv:
      break;
  }
  const std::string& name = label.iconvName;
  const bool asciiCompatible =
      name.find("utf-16") == std::string::npos && name.find("utf-32") == std::string::npos &&
      name.find("utf-7") == std::string::npos && name.find("ucs") == std::string::npos &&
      name.find("2022") == std::string::npos;
  if (asciiCompatible && !HasEightBit(bytes)) {
    // ISO-2022-JP sent under a wrong label still carries its escapes.
    if (HasIso2022Escape(bytes)) return Iso2022JpToUtf8(bytes);
    return RepairUtf8(bytes);
  }
  if (auto r = Convert(bytes, label.iconvName.c_str(), false)) return *r;
  return GuessToUtf8(bytes);  // a label iconv does not know
}

}  // namespace basp21
