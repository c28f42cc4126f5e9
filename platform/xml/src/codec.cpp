#include "codec.h"

#include <iconv.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/error.h"
#include "xml/text.h"

namespace xml {
namespace codec {
namespace {

constexpr uint16_t kNone = 0xFFFF;  // never a code page 932 character

bool IsLead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The tables are derived once from glibc's "CP932" converter, which follows
// Windows. Decoding takes every mapping it has. For encoding, a character
// with several codes (the NEC and IBM duplicates) takes the code the
// converter itself chooses, and a character the converter only maps by
// "best fit" (WAVE DASH to the code of FULLWIDTH TILDE) gets no code at all:
// it would read back as another character.
struct Tables {
  std::array<uint16_t, 256> single{};
  std::vector<uint16_t> pair = std::vector<uint16_t>(65536, kNone);  // lead << 8 | trail
  std::vector<uint16_t> encode = std::vector<uint16_t>(65536, 0);    // 0: no code

  Tables() {
    single.fill(kNone);
    for (unsigned b = 0; b < 0x80; ++b) single[b] = static_cast<uint16_t>(b);
    for (unsigned b = 0xA1; b <= 0xDF; ++b) single[b] = static_cast<uint16_t>(0xFF61 + b - 0xA1);
    iconv_t dec = iconv_open("UTF-32LE", "CP932");
    iconv_t enc = iconv_open("CP932", "UTF-32LE");
    if (dec == reinterpret_cast<iconv_t>(-1) || enc == reinterpret_cast<iconv_t>(-1)) return;
    std::vector<int> count(65536, 0);
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
      if (!IsLead(lead)) continue;
      for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
        if (trail == 0x7F) continue;
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        char32_t cp = 0;
        if (!Convert(dec, in, 2, &cp, sizeof cp) || cp >= 0x10000) continue;
        pair[lead << 8 | trail] = static_cast<uint16_t>(cp);
        ++count[cp];
        if (encode[cp] == 0) encode[cp] = static_cast<uint16_t>(lead << 8 | trail);
      }
    }
    for (unsigned b = 0; b < 0x80; ++b) encode[b] = static_cast<uint16_t>(b);
    for (unsigned b = 0xA1; b <= 0xDF; ++b) encode[0xFF61 + b - 0xA1] = static_cast<uint16_t>(b);
    for (unsigned cp = 0x80; cp < 0x10000; ++cp) {
      if (count[cp] < 2) continue;
      char32_t in = cp;
      unsigned char out[4] = {};
      size_t n = ConvertBytes(enc, reinterpret_cast<char*>(&in), sizeof in, out, sizeof out);
      if (n == 2 && pair[out[0] << 8 | out[1]] == cp)
        encode[cp] = static_cast<uint16_t>(out[0] << 8 | out[1]);
    }
    iconv_close(dec);
    iconv_close(enc);
  }

  static bool Convert(iconv_t cd, char* in, size_t inLen, char32_t* out, size_t outLen) {
    return ConvertBytes(cd, in, inLen, reinterpret_cast<unsigned char*>(out), outLen) == outLen;
  }
  static size_t ConvertBytes(iconv_t cd, char* in, size_t inLen, unsigned char* out,
                             size_t outLen) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = inLen, ol = outLen;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
    return outLen - ol;
  }
};

const Tables& T() {
  static const Tables* t = new Tables;  // lives as long as the process
  return *t;
}

// The characters whose code page 932 bytes strict Shift_JIS (glibc's
// "SHIFT_JIS", as libxml2 and most feed readers use it) reads back as the
// same character.
struct StrictTable {
  std::vector<bool> same = std::vector<bool>(65536, false);
  StrictTable() {
    const Tables& t = T();
    iconv_t dec = iconv_open("UTF-32LE", "SHIFT_JIS");
    if (dec == reinterpret_cast<iconv_t>(-1)) return;
    for (unsigned cp = 1; cp < 0x10000; ++cp) {
      uint16_t code = t.encode[cp];
      if (code == 0) continue;
      char in[2];
      size_t n = 0;
      if (code > 0xFF) in[n++] = static_cast<char>(code >> 8);
      in[n++] = static_cast<char>(code & 0xFF);
      char32_t back = 0;
      if (Tables::Convert(dec, in, n, &back, sizeof back) && back == cp) same[cp] = true;
    }
    iconv_close(dec);
  }
};

const StrictTable& Strict() {
  static const StrictTable* t = new StrictTable;
  return *t;
}

// libxml2 input: code page 932 to UTF-8. Stops before a character that is
// cut off at the end of the chunk; libxml2 hands it in again with more.
int Cp932ToUtf8(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
  const Tables& t = T();
  int i = 0, o = 0;
  const int inl = *inlen, outl = *outlen;
  while (i < inl) {
    // Markup is mostly ASCII: copy it eight bytes at a time.
    while (i + 8 <= inl && o + 8 <= outl) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (w & 0x8080808080808080ull) break;
      std::memcpy(out + o, &w, 8);
      i += 8;
      o += 8;
    }
    if (i >= inl) break;
    unsigned b = in[i];
    if (b < 0x80) {
      if (o >= outl) break;
      out[o++] = static_cast<unsigned char>(b);
      ++i;
      continue;
    }
    uint16_t cp;
    int used;
    if (IsLead(b)) {
      if (i + 1 >= inl) break;
      cp = t.pair[b << 8 | in[i + 1]];
      used = 2;
    } else {
      cp = t.single[b];
      used = 1;
    }
    if (cp == kNone) {
      *inlen = i;
      *outlen = o;
      return -2;
    }
    int need = cp < 0x800 ? 2 : 3;
    if (o + need > outl) break;
    if (need == 2) {
      out[o++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    } else {
      out[o++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    i += used;
  }
  *inlen = i;
  *outlen = o;
  return o;
}

// libxml2 output, for code that saves through libxml2 itself: a character
// without a code ends the chunk with -2, and libxml2 writes a character
// reference for it.
int Utf8ToCp932(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
  std::string_view s(reinterpret_cast<const char*>(in), static_cast<size_t>(*inlen));
  int o = 0;
  const int outl = *outlen;
  size_t i = 0;
  std::string buf;
  while (i < s.size()) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + len > s.size()) break;  // the rest comes with the next chunk
    size_t at = i;
    int32_t cp = NextUtf8(s, i);
    buf.clear();
    if (cp < 0 || !AppendCp932(buf, static_cast<char32_t>(cp))) {
      *inlen = static_cast<int>(at);
      *outlen = o;
      return -2;
    }
    if (o + static_cast<int>(buf.size()) > outl) {
      i = at;
      break;
    }
    std::memcpy(out + o, buf.data(), buf.size());
    o += static_cast<int>(buf.size());
  }
  *inlen = static_cast<int>(i);
  *outlen = o;
  return o;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

constexpr const char* kShiftJisNames[] = {"SHIFT_JIS",  "SHIFT-JIS",   "SJIS",       "MS_KANJI",
                                          "CSSHIFTJIS", "WINDOWS-31J", "CP932",      "MS932",
                                          "X-SJIS",     "SHIFTJIS",    "X-MS-CP932", "IBM-943"};

}  // namespace

bool AppendCp932(std::string& out, char32_t cp) {
  if (cp >= 0x10000) return false;
  uint16_t code = T().encode[cp];
  if (code == 0) {
    if (cp != 0) return false;
    out.push_back('\0');
    return true;
  }
  if (code > 0xFF) out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  return true;
}

bool AppendStrictShiftJis(std::string& out, char32_t cp) {
  if (cp >= 0x10000 || !Strict().same[cp]) return false;
  return AppendCp932(out, cp);
}

int32_t NextUtf8(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len;
  char32_t cp, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (k < len) {  // a cut-off sequence: one replacement for the bytes it had
    i += k;
    return -1;
  }
  i += len;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return static_cast<int32_t>(cp);
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void RegisterShiftJisHandler() {
  static const bool done = [] {
    xmlInitParser();
    T();
    xmlNewCharEncodingHandler("Shift_JIS", Cp932ToUtf8, Utf8ToCp932);
    for (const char* alias : kShiftJisNames)
      if (std::strcmp(alias, "SHIFT_JIS") != 0) xmlAddEncodingAlias("SHIFT_JIS", alias);
    return true;
  }();
  (void)done;
}

}  // namespace codec

namespace {
bool IsXmlChar(int32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  if (cp < 0xD800) return true;
  if (cp < 0xE000) return false;
  if (cp <= 0xFFFD) return true;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

using codec::Upper;
bool Utf8Name(std::string_view e) { return Upper(e) == "UTF-8" || Upper(e) == "UTF8"; }
}  // namespace

std::string MendText(std::string_view s) {
  size_t i = 0;
  // Most texts are plain: hand them back as they are.
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)) break;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    size_t at = i;
    int32_t cp = NextUtf8(s, i);
    if (cp >= 0 && IsXmlChar(cp))
      out.append(s.substr(at, i - at));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

namespace {
// The references a character needs in text, or inside a double-quoted
// attribute value, where white space other than the blank would be
// normalised away on reading.
const char* Reference(char c, bool inAttribute) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#13;";
    case '"':
      return inAttribute ? "&quot;" : nullptr;
    case '\t':
      return inAttribute ? "&#9;" : nullptr;
    case '\n':
      return inAttribute ? "&#10;" : nullptr;
    default:
      return nullptr;
  }
}

void AppendEscaped(std::string& out, std::string_view s, bool inAttribute) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Every character that gets a reference is '>' or below: letters and
    // the bytes of non-ASCII characters pass without a look-up.
    if (static_cast<unsigned char>(s[i]) > '>') continue;
    const char* rep = Reference(s[i], inAttribute);
    if (!rep) continue;
    out.append(s.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(s.substr(start));
}
}  // namespace

int32_t NextUtf8(std::string_view s, size_t& i) { return codec::NextUtf8(s, i); }

void AppendEscapedText(std::string& out, std::string_view s) { AppendEscaped(out, s, false); }

void AppendEscapedAttribute(std::string& out, std::string_view s) { AppendEscaped(out, s, true); }

bool IsShiftJisName(std::string_view encoding) {
  std::string u = Upper(encoding);
  for (const char* n : codec::kShiftJisNames)
    if (u == n) return true;
  return false;
}

namespace {

// Any other encoding goes through iconv, a character at a time where it
// has no code.
class IconvEncoder {
 public:
  explicit IconvEncoder(std::string_view encoding) {
    cd_ = iconv_open(std::string(encoding).c_str(), "UTF-8");
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw automation::Error(automation::kInvalidArgument,
                              "The encoding \"" + std::string(encoding) + "\" is not supported");
  }
  ~IconvEncoder() { iconv_close(cd_); }
  // Converts `piece`; false (and nothing appended) when it has no code.
  bool Append(std::string& out, std::string_view piece) {
    char* ip = const_cast<char*>(piece.data());
    size_t il = piece.size();
    char buf[64];
    std::string tmp;
    while (il > 0) {
      char* op = buf;
      size_t ol = sizeof buf;
      size_t r = iconv(cd_, &ip, &il, &op, &ol);
      tmp.append(buf, static_cast<size_t>(op - buf));
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        return false;
      }
    }
    out += tmp;
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

bool CanEncode(std::string_view s, std::string_view encoding) {
  if (encoding.empty() || Utf8Name(encoding)) return true;
  if (IsShiftJisName(encoding)) {
    std::string scratch;
    for (size_t i = 0; i < s.size();) {
      int32_t cp = NextUtf8(s, i);
      if (cp < 0 || !codec::AppendCp932(scratch, static_cast<char32_t>(cp))) return false;
    }
    return true;
  }
  IconvEncoder enc(encoding);
  std::string scratch;
  return enc.Append(scratch, s);
}

namespace {

void AppendReference(std::string& out, int32_t cp) {
  out += "&#";
  out += std::to_string(cp < 0 ? 0xFFFD : cp);
  out += ';';
}

// A document's text for strict Shift_JIS readers. A character reference can
// stand for a character only in text and in attribute values; in markup
// (names, comments, processing instructions, CDATA sections, the document
// type) it would be read as the characters "&#...;" or break the name.
// There a character strict Shift_JIS lacks keeps its code page 932 bytes,
// which the markup was checked against. The text is the writer's own, so
// it is well-formed: the places are told apart by the ASCII around them.
class StrictShiftJisEncoder {
 public:
  explicit StrictShiftJisEncoder(std::string_view s) : s_(s) {}

  std::string Run() {
    out_.reserve(s_.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
    while (i_ < s_.size()) {
      // Runs that can neither end the place they stand in nor need a code
      // go over whole.
      const auto& quiet = Quiet()[state_];
      size_t run = i_;
      while (run < s_.size() && quiet[bytes[run]]) ++run;
      out_.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) break;
      const unsigned char c = bytes[i_];
      if (c >= 0x80 || c == 0x5C || c == 0x7E) {
        Character();
      } else {
        Ascii(c);
      }
    }
    return std::move(out_);
  }

 private:
  enum State {
    kText,
    kTag,
    kDoubleQuoted,
    kSingleQuoted,
    kComment,
    kPi,
    kCData,
    kDocType,
    kDocTypeComment,  // a comment in the internal subset, which may hold quotes and brackets
    kStates
  };
  using Table = std::array<std::array<bool, 256>, kStates>;

  // For each place, the bytes that neither end it nor need a look of their
  // own: ASCII that strict Shift_JIS reads as itself (all but the backslash
  // and the tilde, which it reads as YEN SIGN and OVERLINE), less the bytes
  // that may end the place.
  static const Table& Quiet() {
    static const Table table = [] {
      Table t{};
      const char* ends[kStates] = {"<", "\"'>", "\"", "'", "-", "?", "]", nullptr, "-"};
      for (int state = 0; state < kStates; ++state) {
        if (!ends[state]) continue;  // the document type is read a byte at a time
        for (unsigned c = 0; c < 0x80; ++c)
          t[state][c] = c != 0x5C && c != 0x7E && !std::strchr(ends[state], static_cast<int>(c));
      }
      return t;
    }();
    return table;
  }
  bool At(std::string_view what) const { return s_.substr(i_, what.size()) == what; }
  void Take(size_t n) {
    out_.append(s_.substr(i_, n));
    i_ += n;
  }

  // A character beyond plain ASCII, at i_.
  void Character() {
    const int32_t cp = NextUtf8(s_, i_);
    if (cp >= 0 && codec::AppendStrictShiftJis(out_, static_cast<char32_t>(cp))) return;
    const bool markup = state_ != kText && state_ != kDoubleQuoted && state_ != kSingleQuoted;
    if (markup) {
      if (cp == 0x5C || cp == 0x7E) {
        out_.push_back(static_cast<char>(cp));
        return;
      }
      if (cp >= 0 && codec::AppendCp932(out_, static_cast<char32_t>(cp))) return;
    }
    AppendReference(out_, cp);
  }

  // A plain ASCII byte at i_: it may begin or end a piece of markup.
  void Ascii(unsigned char c) {
    switch (state_) {
      case kText:
        if (c != '<') return Take(1);
        if (i_ + 1 < s_.size() && s_[i_ + 1] != '!' && s_[i_ + 1] != '?') {
          // A tag, by far the most common: one without attributes goes
          // over whole.
          const auto& inTag = Quiet()[kTag];
          size_t end = i_ + 1;
          while (end < s_.size() && inTag[static_cast<unsigned char>(s_[end])]) ++end;
          if (end < s_.size() && s_[end] == '>') return Take(end + 1 - i_);
          state_ = kTag;
          return Take(1);
        }
        // The longer openings first: "<!--" and "<![CDATA[" begin with "<!".
        for (const auto& [opening, state] : {std::pair{std::string_view("<!--"), kComment},
                                             {std::string_view("<![CDATA["), kCData},
                                             {std::string_view("<?"), kPi},
                                             {std::string_view("<!"), kDocType}})
          if (At(opening)) {
            state_ = state;
            depth_ = 0;
            quote_ = 0;
            return Take(opening.size());
          }
        state_ = kTag;
        return Take(1);
      case kTag:
        if (c == '"') state_ = kDoubleQuoted;
        if (c == '\'') state_ = kSingleQuoted;
        if (c == '>') state_ = kText;
        return Take(1);
      case kDoubleQuoted:
      case kSingleQuoted:
        state_ = kTag;  // only the closing quote ends the run
        return Take(1);
      case kComment:
        return End("-->");
      case kPi:
        return End("?>");
      case kCData:
        return End("]]>");
      case kDocTypeComment:
        return End("-->", kDocType);
      case kDocType:
        if (quote_) {
          if (c == static_cast<unsigned char>(quote_)) quote_ = 0;
        } else if (At("<!--")) {
          state_ = kDocTypeComment;
          return Take(4);
        } else if (c == '"' || c == '\'') {
          quote_ = static_cast<char>(c);
        } else if (c == '[') {
          ++depth_;
        } else if (c == ']') {
          if (depth_ > 0) --depth_;
        } else if (c == '>' && depth_ == 0) {
          state_ = kText;
        }
        return Take(1);
      case kStates:
        break;
    }
  }

  void End(std::string_view end, State after = kText) {
    if (At(end)) {
      state_ = after;
      return Take(end.size());
    }
    Take(1);
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string out_;
  State state_ = kText;
  char quote_ = 0;  // in the document type
  int depth_ = 0;
};

}  // namespace

std::string EncodeDocument(std::string_view s, std::string_view encoding, ShiftJisReaders readers) {
  if (encoding.empty() || Utf8Name(encoding)) return std::string(s);
  if (IsShiftJisName(encoding) && readers == ShiftJisReaders::kStrict)
    return StrictShiftJisEncoder(s).Run();
  std::string out;
  out.reserve(s.size());
  auto reference = [&out](int32_t cp) { AppendReference(out, cp); };
  if (IsShiftJisName(encoding)) {
    size_t i = 0;
    while (i < s.size()) {
      size_t run = i;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
      out.append(s.substr(i, run - i));
      i = run;
      if (i >= s.size()) break;
      int32_t cp = NextUtf8(s, i);
      if (cp < 0 || !codec::AppendCp932(out, static_cast<char32_t>(cp))) reference(cp);
    }
    return out;
  }
  IconvEncoder enc(encoding);
  // Readers find the encoding in the declaration, which they read as ASCII
  // (UTF-16 and UTF-32 they tell by the first bytes). In an encoding that
  // writes ASCII otherwise, such as UTF-7, the file would load nowhere.
  const std::string upper = Upper(encoding);
  if (!upper.starts_with("UTF-16") && !upper.starts_with("UTF-32") && !upper.starts_with("UCS-")) {
    constexpr std::string_view kStart = "<?xml version=\"1.0\" encoding=";
    std::string start;
    if (!IconvEncoder(encoding).Append(start, kStart) || start != kStart)
      throw automation::Error(automation::kInvalidArgument,
                              "A document cannot be saved in \"" + std::string(encoding) +
                                  "\": a reader could not find its declaration in it");
  }
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    int32_t cp = NextUtf8(s, i);
    if (cp < 0 || !enc.Append(out, s.substr(at, i - at))) reference(cp);
  }
  return out;
}

std::string DecodeShiftJis(std::string_view bytes) {
  const auto& t = codec::T();
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (size_t i = 0; i < bytes.size();) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    uint16_t cp;
    if (codec::IsLead(b)) {
      if (i + 1 >= bytes.size())
        cp = codec::kNone;
      else
        cp = t.pair[b << 8 | static_cast<unsigned char>(bytes[i + 1])];
      i += 2;
    } else {
      cp = t.single[b];
      i += 1;
    }
    if (cp == codec::kNone)
      throw automation::Error(automation::kInvalidArgument,
                              "The bytes are not Shift_JIS (code page 932) text");
    codec::AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace xml
