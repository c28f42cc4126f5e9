#include "scan.h"

#include <libxml/encoding.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "diary/format.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace diary {
namespace {

// Sizes the full parse handles without trouble, kept far below its own
// limits (10 MB for a tag, 50,000 bytes for a name); beyond them the full
// parse decides.
constexpr size_t kMaxBuffer = 16 << 20;  // the longest text run the scan looks at
constexpr size_t kMaxTag = 1 << 20;
constexpr size_t kMaxName = 1000;
constexpr size_t kMaxDeclaration = 512;
constexpr size_t kMaxDepth = 200;
constexpr size_t kMaxAttributes = 64;  // each is compared with those before it

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Names the scan vouches for: ASCII, without ":" (so that no namespace
// rule can come into play).
struct NameTables {
  std::array<bool, 256> start{}, rest{};
  NameTables() {
    for (int c = 'A'; c <= 'Z'; ++c) start[c] = rest[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) start[c] = rest[c] = true;
    for (int c = '0'; c <= '9'; ++c) rest[c] = true;
    start['_'] = rest['_'] = true;
    rest['-'] = rest['.'] = true;
  }
};
const NameTables kNames;

// The length of the strict UTF-8 sequence at p if it is a character XML
// allows, else 0.
size_t Utf8Char(const uint8_t* p, const uint8_t* e) {
  std::string_view s(reinterpret_cast<const char*>(p), static_cast<size_t>(e - p));
  size_t i = 0;
  int32_t cp = xml::NextUtf8(s, i);
  return cp >= 0x80 && IsXmlChar(static_cast<uint32_t>(cp)) ? i : 0;
}

// What one byte means in a text or an attribute value.
enum : uint8_t { kPlain = 0, kAmp, kBracket, kLess, kMulti, kBad };

struct Charset {
  bool cp932 = false;
  std::array<uint8_t, 256> cls{};
  // Code page 932: 1 for a lead byte and a trail byte that make a
  // character XML allows, at lead << 8 | trail.
  std::vector<uint8_t> pairs = std::vector<uint8_t>(65536, 0);

  bool Pair(const uint8_t* p) const { return pairs[p[0] << 8 | p[1]]; }
  void Specials() {
    cls['&'] = kAmp;
    cls[']'] = kBracket;
    cls['<'] = kLess;
  }
};

const Charset* Utf8() {
  static const Charset* cs = [] {
    auto* c = new Charset;
    for (unsigned b = 0; b < 256; ++b)
      c->cls[b] = b >= 0x80 ? kMulti : IsXmlChar(b) ? kPlain : kBad;
    c->Specials();
    return c;
  }();
  return cs;
}

// Code page 932 as the full parse reads it: the table is taken from the
// converter libxml2 calls for Shift_JIS, one byte and one pair at a time,
// so that the scan refuses exactly the bytes the parse would refuse.
const Charset* Cp932() {
  static const Charset* cs = []() -> const Charset* {
    xml::RegisterEncodings();
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler("Shift_JIS");
    if (!h || !h->input) return nullptr;
    auto decode = [&](const uint8_t* in, int n, int& used) -> int64_t {
      unsigned char out[16];
      int outLen = sizeof out;
      used = n;
      if (h->input(out, &outLen, in, &used) < 0) return -1;
      if (used == 0) return -2;  // waits for more bytes: a lead byte
      if (used != n || outLen == 0) return -1;
      if (out[0] < 0x80) return outLen == 1 ? out[0] : -1;
      size_t len = Utf8Char(out, out + outLen);
      if (len != static_cast<size_t>(outLen)) return -1;
      uint32_t cp = out[0] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (out[k] & 0x3F);
      return cp;
    };
    auto* c = new Charset;
    c->cp932 = true;
    for (unsigned b = 0; b < 256; ++b) {
      uint8_t in = static_cast<uint8_t>(b);
      int used;
      int64_t cp = decode(&in, 1, used);
      if (cp == -2) {
        c->cls[b] = kMulti;
      } else if (cp >= 0 && IsXmlChar(static_cast<uint32_t>(cp))) {
        c->cls[b] = kPlain;
      } else {
        c->cls[b] = kBad;
      }
      // Markup is ASCII and must read as itself.
      if (b >= 0x20 && b < 0x7F && cp != b) return nullptr;
    }
    for (unsigned lead = 0; lead < 256; ++lead) {
      if (c->cls[lead] != kMulti) continue;
      for (unsigned trail = 0; trail < 256; ++trail) {
        uint8_t in[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        int used;
        int64_t cp = decode(in, 2, used);
        if (cp < 0 || !IsXmlChar(static_cast<uint32_t>(cp))) continue;
        // The scan splits at these bytes without decoding; none may end a pair.
        if (std::strchr("<>&\"'", static_cast<int>(trail)) && trail != 0) return nullptr;
        c->pairs[lead << 8 | trail] = 1;
      }
    }
    c->Specials();
    return c;
  }();
  return cs;
}

// The end of the reference at p ("&"), or null unless it is one of the
// five predefined entities or a character reference to an XML character.
const uint8_t* Reference(const uint8_t* p, const uint8_t* e) {
  size_t room = std::min<size_t>(static_cast<size_t>(e - p - 1), 11);
  auto* semi = static_cast<const uint8_t*>(std::memchr(p + 1, ';', room));
  if (!semi) return nullptr;
  std::string_view name(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(semi - p - 1));
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos")
    return semi + 1;
  if (name.size() < 2 || name[0] != '#') return nullptr;
  uint32_t v = 0;
  if (name[1] == 'x') {
    std::string_view digits = name.substr(2);
    if (digits.empty() || digits.size() > 6) return nullptr;
    for (char d : digits) {
      int x = d >= '0' && d <= '9'   ? d - '0'
              : d >= 'a' && d <= 'f' ? d - 'a' + 10
              : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                     : -1;
      if (x < 0) return nullptr;
      v = v << 4 | static_cast<uint32_t>(x);
    }
  } else {
    std::string_view digits = name.substr(1);
    if (digits.empty() || digits.size() > 7) return nullptr;
    for (char d : digits) {
      if (d < '0' || d > '9') return nullptr;
      v = v * 10 + static_cast<uint32_t>(d - '0');
    }
  }
  return IsXmlChar(v) ? semi + 1 : nullptr;
}

// True when [p, e) holds only characters XML allows in element content
// (`attribute` false; the run ends before a "<") or in an attribute value
// (the quotes not included).
bool CharsOk(const Charset& cs, const uint8_t* p, const uint8_t* e, bool attribute) {
  const auto& cls = cs.cls;
  while (p < e) {
    while (e - p >= 4 && (cls[p[0]] | cls[p[1]] | cls[p[2]] | cls[p[3]]) == 0) p += 4;
    if (p == e) break;
    switch (cls[*p]) {
      case kPlain:
        ++p;
        break;
      case kAmp:
        p = Reference(p, e);
        if (!p) return false;
        break;
      case kBracket:
        if (!attribute && e - p >= 3 && p[1] == ']' && p[2] == '>') return false;
        ++p;
        break;
      case kMulti:
        if (cs.cp932) {
          // Japanese text is mostly pairs in a row.
          do {
            if (e - p < 2 || !cs.Pair(p)) return false;
            p += 2;
          } while (p < e && cls[*p] == kMulti);
        } else {
          size_t n = Utf8Char(p, e);
          if (n == 0) return false;
          p += n;
        }
        break;
      default:  // kLess (only possible in an attribute value) and kBad
        return false;
    }
  }
  return true;
}

// The position behind the ">" of the start tag at `at`, whose attribute
// values may hold ">".
size_t TagEnd(std::string_view bytes, size_t at) {
  for (size_t i = at + 1;; ++i) {
    const char c = bytes[i];
    if (c == '"' || c == '\'')
      i = bytes.find(c, i + 1);
    else if (c == '>')
      return i + 1;
  }
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The declaration as the scan accepts it:
//   <?xml S version Eq "1.0" S encoding Eq "name" [S standalone Eq "yes"|"no"] S? ?>
// Gives its length and the character set it names, or 0.
size_t Declaration(const uint8_t* b, const uint8_t* e, const Charset*& cs) {
  const uint8_t* p = b;
  auto literal = [&](std::string_view s) {
    if (static_cast<size_t>(e - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0)
      return false;
    p += s.size();
    return true;
  };
  auto spaces = [&] {
    const uint8_t* s = p;
    while (p < e && IsSpace(*p)) ++p;
    return p != s;
  };
  auto value = [&](std::string_view& out) {
    spaces();
    if (!literal("=")) return false;
    spaces();
    if (p == e || (*p != '"' && *p != '\'')) return false;
    uint8_t q = *p++;
    const uint8_t* v = p;
    while (p < e && *p != q && *p >= 0x20 && *p < 0x7F) ++p;
    if (p == e || *p != q) return false;
    out = std::string_view(reinterpret_cast<const char*>(v), static_cast<size_t>(p - v));
    ++p;
    return true;
  };
  std::string_view version, encoding, standalone;
  if (!literal("<?xml") || !spaces() || !literal("version") || !value(version) || version != "1.0")
    return 0;
  if (!spaces() || !literal("encoding") || !value(encoding) || encoding.empty()) return 0;
  for (size_t i = 0; i < encoding.size(); ++i) {
    char c = encoding[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))))
      return 0;
  }
  bool spaced = spaces();
  if (spaced && literal("standalone")) {
    if (!value(standalone) || (standalone != "yes" && standalone != "no")) return 0;
    spaces();
  }
  if (!literal("?>")) return 0;
  if (xml::IsShiftJisName(encoding))
    cs = Cp932();
  else if (SameNoCase(encoding, "UTF-8"))
    cs = Utf8();
  else
    return 0;
  return cs ? static_cast<size_t>(p - b) : 0;
}

class Scan {
 public:
  Scan(int fd, size_t keep, size_t block, const EachPlainEntry* each = nullptr,
       ScanCheckpoint* reached = nullptr, std::string_view text = {})
      : fd_(fd),
        text_(text),
        keep_(keep),
        retain_(reached ? std::max(keep, kCheckpointRanges) : keep),
        block_(std::max<size_t>(block, 1)),
        buf_(block_),
        each_(each),
        reached_(reached) {}

  // Picks up where an earlier scan of the same bytes stopped: true when
  // the file still begins with the bytes the checkpoint vouches for, and
  // the scan goes on behind them; false leaves the file at its start. A
  // checkpoint that names the file's stamp `now` vouches for them unread;
  // the checksum then stays unknown, and so it is in the next checkpoint.
  bool Resume(const ScanCheckpoint& from, const FileStamp* now) {
    const Charset* cs = from.cp932 ? Cp932() : Utf8();
    if (!cs || from.offset <= 0) return false;
    Checksum64Stream sum;
    int64_t at = 0;
    if (fd_ >= 0 && now && from.stamp == *now && from.offset <= static_cast<int64_t>(now->size) &&
        ::lseek(fd_, from.offset, SEEK_SET) == from.offset) {
      unsummed_ = true;
      at = from.offset;
    } else if (!from.summed) {
      return false;
    }
    while (at < from.offset) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf_.size()), from.offset - at));
      ssize_t n = ReadSome(buf_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sum.Update(
          std::string_view(reinterpret_cast<const char*>(buf_.data()), static_cast<size_t>(n)));
      at += n;
    }
    if (at != from.offset || (!unsummed_ && sum.Final() != from.checksum)) {
      ::lseek(fd_, 0, SEEK_SET);
      return false;
    }
    cs_ = cs;
    base_ = summed_ = lastEnd_ = from.offset;
    sum_ = lastSum_ = sum;
    shape_.count = from.count;
    shape_.rootName = from.rootName;
    shape_.rootTagEnd = from.rootTagEnd;
    shape_.newest = from.newest;
    while (shape_.newest.size() > retain_) shape_.newest.pop_front();
    // Behind a child of the root: the root alone is open.
    names_ = from.rootName;
    opened_[0] = 0;
    depth_ = 1;
    resumed_ = true;
    return true;
  }

  // After a Run that vouched for the file: its encoding.
  bool cp932() const { return cs_ && cs_->cp932; }

  std::optional<DiaryShape> Run() {
    if (!resumed_) {
      while (len_ < kMaxDeclaration && More()) {
      }
      if (failed_) return std::nullopt;
      size_t decl = Declaration(buf_.data(), buf_.data() + len_, cs_);
      if (decl == 0) return std::nullopt;
      pos_ = decl;
    }
    for (;;) {
      if (pos_ == len_ && !More()) break;
      Step s = depth_ == 0 ? Outside() : buf_[pos_] == '<' ? Tag() : Text();
      if (s == Step::No) return std::nullopt;
      if (s == Step::More && !More()) return std::nullopt;  // cut off by the end of the file
    }
    if (failed_ || !rootDone_) return std::nullopt;
    if (reached_ && lastEnd_ > 0) {
      *reached_ = {lastEnd_,          lastSum_.Final(), cs_->cp932,   shape_.rootName,
                   shape_.rootTagEnd, shape_.count,     shape_.newest};
      while (reached_->newest.size() > kCheckpointRanges) reached_->newest.pop_front();
      reached_->summed = !unsummed_;
    }
    while (shape_.newest.size() > keep_) shape_.newest.pop_front();
    return std::move(shape_);
  }

 private:
  enum class Step { Done, More, No };  // one token read; it needs more bytes; not for the scan

  int64_t At(const uint8_t* p) const { return base_ + (p - buf_.data()); }

  // From the file, or from the bytes in memory when there is no file.
  ssize_t ReadSome(uint8_t* into, size_t n) {
    if (fd_ >= 0) return ::read(fd_, into, n);
    n = std::min(n, text_.size() - textAt_);
    std::memcpy(into, text_.data() + textAt_, n);
    textAt_ += n;
    return static_cast<ssize_t>(n);
  }

  // Moves the unread rest to the front and reads behind it. False at the
  // end of the file, on a read error (failed_) and when the rest has grown
  // too long to be looked at.
  bool More() {
    if (eof_ || failed_) return false;
    // An entry that is handed over whole keeps its bytes in the buffer.
    size_t from = pos_;
    if (each_ && depth_ >= 2) from = std::min(from, static_cast<size_t>(entryBegin_ - base_));
    if (reached_) Sum(base_ + static_cast<int64_t>(from));
    if (from > 0) {
      std::memmove(buf_.data(), buf_.data() + from, len_ - from);
      base_ += static_cast<int64_t>(from);
      len_ -= from;
      pos_ -= from;
    }
    if (len_ == buf_.size()) {
      if (buf_.size() >= kMaxBuffer) return false;
      buf_.resize(buf_.size() * 2);
    }
    for (;;) {
      ssize_t n = ReadSome(buf_.data() + len_, std::min(block_, buf_.size() - len_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
        return false;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      len_ += static_cast<size_t>(n);
      return true;
    }
  }

  // Before and after the root: white space, and the root's start tag once.
  Step Outside() {
    while (pos_ < len_ && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ == len_) return Step::Done;
    if (rootDone_ || buf_[pos_] != '<') return Step::No;
    return Tag();
  }

  Step Cut(const uint8_t* b, const uint8_t* e) const {
    return static_cast<size_t>(e - b) > kMaxTag ? Step::No : Step::More;
  }

  Step Tag() {
    const uint8_t* b = buf_.data() + pos_;
    const uint8_t* e = buf_.data() + len_;
    if (e - b < 2) return Step::More;
    if (b[1] == '/') return EndTag(b, e);
    if (!kNames.start[b[1]]) return Step::No;  // also "<!" and "<?"
    return StartTag(b, e);
  }

  Step StartTag(const uint8_t* b, const uint8_t* e) {
    const uint8_t* name = b + 1;
    const uint8_t* p = name;
    while (p < e && kNames.rest[*p]) ++p;
    if (p == e) return Cut(b, e);
    const size_t nameLen = static_cast<size_t>(p - name);
    if (nameLen > kMaxName) return Step::No;
    bool empty;
    attributes_.clear();
    for (;;) {
      const uint8_t* before = p;
      while (p < e && IsSpace(*p)) ++p;
      if (p == e) return Cut(b, e);
      if (*p == '>') {
        ++p;
        empty = false;
        break;
      }
      if (*p == '/') {
        if (p + 1 == e) return Cut(b, e);
        if (p[1] != '>') return Step::No;
        p += 2;
        empty = true;
        break;
      }
      if (p == before || !kNames.start[*p]) return Step::No;
      const uint8_t* an = p;
      while (p < e && kNames.rest[*p]) ++p;
      if (p == e) return Cut(b, e);
      std::string_view attribute(reinterpret_cast<const char*>(an), static_cast<size_t>(p - an));
      // Namespace declarations bring rules of their own: the full parse.
      if (attribute.size() > kMaxName || attribute.substr(0, 5) == "xmlns") return Step::No;
      if (attributes_.size() == kMaxAttributes) return Step::No;
      for (auto a : attributes_)
        if (a == attribute) return Step::No;
      attributes_.push_back(attribute);
      while (p < e && IsSpace(*p)) ++p;
      if (p == e) return Cut(b, e);
      if (*p++ != '=') return Step::No;
      while (p < e && IsSpace(*p)) ++p;
      if (p == e) return Cut(b, e);
      uint8_t q = *p++;
      if (q != '"' && q != '\'') return Step::No;
      auto* close = static_cast<const uint8_t*>(std::memchr(p, q, static_cast<size_t>(e - p)));
      if (!close) return Cut(b, e);
      if (!CharsOk(*cs_, p, close, true)) return Step::No;
      p = close + 1;
    }
    if (depth_ == 0) {
      shape_.rootName.assign(reinterpret_cast<const char*>(name), nameLen);
      shape_.rootTagEnd = At(p);
      if (empty) rootDone_ = true;
    } else if (depth_ == 1) {
      entryBegin_ = At(b);
      if (empty) Entry(At(p));
    }
    if (!empty) {
      if (depth_ >= kMaxDepth) return Step::No;
      opened_[depth_++] = static_cast<uint32_t>(names_.size());
      names_.append(reinterpret_cast<const char*>(name), nameLen);
    }
    pos_ = static_cast<size_t>(p - buf_.data());
    return Step::Done;
  }

  // Compared straight with the name it must match.
  Step EndTag(const uint8_t* b, const uint8_t* e) {
    if (depth_ == 0) return Step::No;
    const size_t start = opened_[depth_ - 1];
    const char* want = names_.data() + start;
    const size_t len = names_.size() - start;
    const uint8_t* p = b + 2;
    if (static_cast<size_t>(e - p) <= len) return Cut(b, e);
    for (size_t i = 0; i < len; ++i)
      if (p[i] != static_cast<uint8_t>(want[i])) return Step::No;
    p += len;
    if (kNames.rest[*p]) return Step::No;  // a longer name
    while (p < e && IsSpace(*p)) ++p;
    if (p == e) return Cut(b, e);
    if (*p++ != '>') return Step::No;
    names_.resize(start);
    --depth_;
    if (depth_ == 1) {
      Entry(At(p));
    } else if (depth_ == 0) {
      // White space that is the root's only child is a child of its own.
      if (shape_.count == 0 && rootText_) return Step::No;
      rootDone_ = true;
    }
    pos_ = static_cast<size_t>(p - buf_.data());
    return Step::Done;
  }

  // A text up to the next "<", which must be in the buffer.
  Step Text() {
    const uint8_t* b = buf_.data() + pos_;
    const uint8_t* e = buf_.data() + len_;
    auto* lt = static_cast<const uint8_t*>(std::memchr(b, '<', static_cast<size_t>(e - b)));
    if (!lt) return Step::More;
    if (depth_ == 1) {
      // Straight under the root only white space, which is no entry.
      for (const uint8_t* p = b; p < lt; ++p)
        if (!IsSpace(*p)) return Step::No;
      rootText_ = true;
    } else if (!CharsOk(*cs_, b, lt, false)) {
      return Step::No;
    }
    pos_ = static_cast<size_t>(lt - buf_.data());
    return Step::Done;
  }

  void Entry(int64_t end) {
    if (each_) {
      (*each_)(std::string_view(reinterpret_cast<const char*>(buf_.data()) + (entryBegin_ - base_),
                                static_cast<size_t>(end - entryBegin_)),
               cs_->cp932, entryBegin_);
      ++shape_.count;
      return;
    }
    ++shape_.count;
    shape_.newest.push_back({entryBegin_, end});
    if (shape_.newest.size() > retain_) shape_.newest.pop_front();
    if (reached_) {
      Sum(end);
      lastEnd_ = end;
      lastSum_ = sum_;
    }
  }

  // Takes the bytes up to the file offset `to`, which are in the buffer,
  // into the checksum.
  void Sum(int64_t to) {
    if (to <= summed_ || unsummed_) return;
    sum_.Update(std::string_view(reinterpret_cast<const char*>(buf_.data()) + (summed_ - base_),
                                 static_cast<size_t>(to - summed_)));
    summed_ = to;
  }

  const int fd_;
  const std::string_view text_;
  size_t textAt_ = 0;
  const size_t keep_, retain_, block_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;  // buf_[pos_, len_): read, not yet scanned
  int64_t base_ = 0;          // the file offset of buf_[0]
  bool eof_ = false, failed_ = false;
  const Charset* cs_ = nullptr;
  // The names of the open elements, one after the other, and where each starts.
  std::string names_;
  std::array<uint32_t, kMaxDepth> opened_{};
  size_t depth_ = 0;
  bool rootDone_ = false, rootText_ = false;
  int64_t entryBegin_ = 0;
  std::vector<std::string_view> attributes_;
  DiaryShape shape_;
  const EachPlainEntry* each_;
  // For a checkpoint: the checksum of the bytes up to `summed_`, and the
  // same behind the last child of the root seen so far.
  ScanCheckpoint* reached_;
  Checksum64Stream sum_, lastSum_;
  int64_t summed_ = 0, lastEnd_ = 0;
  bool resumed_ = false;
  bool unsummed_ = false;  // resumed on the stamp's word: no checksum of the bytes before
};

}  // namespace

std::optional<DiaryShape> ScanPlainDiary(int fd, size_t keep, size_t block, ScanResume resume) {
  if (keep == 0) return std::nullopt;
  if (resume.from) {
    Scan resumed(fd, keep, block, nullptr, resume.reached);
    if (resumed.Resume(*resume.from, resume.now)) {
      std::optional<DiaryShape> shape = resumed.Run();
      // Too few of the older children were kept for this list: all again.
      if (!shape || static_cast<int64_t>(shape->newest.size()) >=
                        std::min(static_cast<int64_t>(keep), shape->count))
        return shape;
      ::lseek(fd, 0, SEEK_SET);
    }
  }
  return Scan(fd, keep, block, nullptr, resume.reached).Run();
}

std::optional<int64_t> ScanPlainEntries(int fd, const EachPlainEntry& each, size_t block) {
  auto shape = Scan(fd, 0, block, &each).Run();
  if (!shape) return std::nullopt;
  return shape->count;
}

std::optional<int64_t> ScanPlainEntries(std::string_view text, const EachPlainEntry& each,
                                        bool* cp932, size_t block) {
  Scan scan(-1, 0, block, &each, nullptr, text);
  auto shape = scan.Run();
  if (!shape) return std::nullopt;
  if (cp932) *cp932 = scan.cp932();
  return shape->count;
}

namespace {
constexpr std::string_view kCheckpointHeader = "Quillpost3 diary scan 1";
}  // namespace

std::string FormatCheckpoint(const std::string& diary, const ScanCheckpoint& c) {
  std::string out(kCheckpointHeader);
  auto line = [&](std::string_view key, const std::string& value) {
    out.append("\n").append(key).append("\t").append(value);
  };
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(c.checksum));
  line("diary", diary);
  line("offset", std::to_string(c.offset));
  line("checksum", c.summed ? std::string(hex) : std::string("none"));
  line("encoding", c.cp932 ? "Shift_JIS" : "UTF-8");
  line("root", c.rootName);
  line("root-tag-end", std::to_string(c.rootTagEnd));
  line("count", std::to_string(c.count));
  if (c.stamp) line("stamp", FormatStamp(*c.stamp));
  for (const auto& r : c.newest)
    line("entry", std::to_string(r.begin) + " " + std::to_string(r.end));
  // The text's own checksum: a damaged file is not taken for a checkpoint.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Checksum64(out)));
  line("end", hex);
  out += '\n';
  return out;
}

std::optional<ScanCheckpoint> ParseCheckpoint(std::string_view text, const std::string& diary) {
  const size_t endAt = text.rfind("\nend\t");
  if (endAt == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(Checksum64(text.substr(0, endAt))));
  if (text.substr(endAt + 5, text.size() - endAt - 6) != hex) return std::nullopt;

  auto number = [](std::string_view v, int64_t& out) {
    if (v.empty() || v.size() > 18) return false;
    out = 0;
    for (char d : v) {
      if (d < '0' || d > '9') return false;
      out = out * 10 + (d - '0');
    }
    return true;
  };
  ScanCheckpoint c;
  std::string_view rest = text.substr(0, endAt);
  std::vector<std::string_view> lines;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);
  if (lines.size() < 8 || lines[0] != kCheckpointHeader) return std::nullopt;
  auto value = [&](size_t i, std::string_view key) -> std::optional<std::string_view> {
    std::string_view l = lines[i];
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '\t') return std::nullopt;
    return l.substr(key.size() + 1);
  };
  auto v = value(1, "diary");
  if (!v || *v != diary) return std::nullopt;
  auto offset = value(2, "offset"), checksum = value(3, "checksum"),
       encoding = value(4, "encoding"), root = value(5, "root"),
       rootTagEnd = value(6, "root-tag-end"), count = value(7, "count");
  if (!offset || !checksum || !encoding || !root || !rootTagEnd || !count) return std::nullopt;
  c.summed = *checksum != "none";
  if (!number(*offset, c.offset) || !number(*rootTagEnd, c.rootTagEnd) ||
      !number(*count, c.count) || (c.summed && checksum->size() != 16))
    return std::nullopt;
  c.checksum = 0;
  for (char d : c.summed ? *checksum : std::string_view()) {
    int x = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
    if (x < 0) return std::nullopt;
    c.checksum = c.checksum << 4 | static_cast<uint64_t>(x);
  }
  if (*encoding != "Shift_JIS" && *encoding != "UTF-8") return std::nullopt;
  c.cp932 = *encoding == "Shift_JIS";
  if (root->empty() || root->size() > kMaxName || !kNames.start[static_cast<uint8_t>((*root)[0])])
    return std::nullopt;
  for (char ch : *root)
    if (!kNames.rest[static_cast<uint8_t>(ch)]) return std::nullopt;
  c.rootName = *root;
  size_t first = 8;
  if (auto stamp = lines.size() > 8 ? value(8, "stamp") : std::nullopt) {
    c.stamp = ParseStamp(*stamp);
    if (!c.stamp) return std::nullopt;
    first = 9;
  }
  // Without a stamp or a checksum it vouches for nothing.
  if (!c.summed && !c.stamp) return std::nullopt;
  int64_t last = c.rootTagEnd;
  for (size_t i = first; i < lines.size(); ++i) {
    auto range = value(i, "entry");
    if (!range) return std::nullopt;
    const size_t space = range->find(' ');
    EntryRange r;
    if (space == std::string_view::npos || !number(range->substr(0, space), r.begin) ||
        !number(range->substr(space + 1), r.end) || r.begin < last || r.end <= r.begin)
      return std::nullopt;
    last = r.end;
    c.newest.push_back(r);
  }
  if (c.count < 1 || c.newest.empty() || static_cast<int64_t>(c.newest.size()) > c.count ||
      c.newest.size() > kCheckpointRanges || c.rootTagEnd <= 0 || last != c.offset)
    return std::nullopt;
  return c;
}

namespace {

// One text run of a plain entry as the parser hands it over: in UTF-8,
// references replaced, line ends normalized.
std::string PlainText(std::string_view raw, bool cp932) {
  // ASCII reads the same in code page 932, and most fields (dates, numbers)
  // are nothing else: the converter is only needed for the others.
  const bool ascii = std::all_of(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string converted;
  std::string_view decoded = raw;
  if (cp932 && !ascii) decoded = converted = xml::DecodeShiftJis(raw);
  std::string out;
  out.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    // What needs no change goes over in one piece.
    size_t special = i;
    while (special < decoded.size() && decoded[special] != '\r' && decoded[special] != '&')
      ++special;
    out.append(decoded.substr(i, special - i));
    if (special == decoded.size()) break;
    i = special;
    const char c = decoded[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else if (c == '&') {
      const size_t semi = decoded.find(';', i);
      std::string_view name(decoded.data() + i + 1, semi - i - 1);
      i = semi;
      if (name == "lt")
        out += '<';
      else if (name == "gt")
        out += '>';
      else if (name == "amp")
        out += '&';
      else if (name == "quot")
        out += '"';
      else if (name == "apos")
        out += '\'';
      else {
        const bool hex = name[1] == 'x';
        const uint32_t cp = static_cast<uint32_t>(
            std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10));
        char utf8[4];
        size_t n = 0;
        if (cp < 0x80) {
          utf8[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
          utf8[n++] = static_cast<char>(0xC0 | cp >> 6);
          utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          utf8[n++] = static_cast<char>(0xE0 | cp >> 12);
          utf8[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
          utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          utf8[n++] = static_cast<char>(0xF0 | cp >> 18);
          utf8[n++] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
          utf8[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
          utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.append(utf8, n);
      }
    }
  }
  return out;
}

bool WhiteOnly(std::string_view s) {
  for (char c : s)
    if (!IsSpace(static_cast<uint8_t>(c))) return false;
  return true;
}

// True when the ASCII name, upper-cased, is `upper`.
bool SameUpper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

Entry PlainEntryFields(std::string_view bytes, bool cp932, const std::string& subjectName,
                       const std::string& dateName) {
  Entry entry;
  // The entry's own start tag, then its children up to its end tag.
  size_t p = TagEnd(bytes, 0);
  if (bytes[p - 2] == '/') return entry;
  auto nameAt = [&](size_t at) {
    size_t e = at;
    while (e < bytes.size() && kNames.rest[static_cast<uint8_t>(bytes[e])]) ++e;
    return bytes.substr(at, e - at);
  };
  // Skips the element whose start tag begins at `at`; gives the position
  // behind its end.
  auto skip = [&](size_t at) {
    int depth = 0;
    for (;;) {
      at = bytes.find('<', at);
      if (bytes[at + 1] == '/') {
        --depth;
        at = bytes.find('>', at) + 1;
      } else {
        const size_t close = TagEnd(bytes, at);
        if (bytes[close - 2] != '/') ++depth;
        at = close;
      }
      if (depth == 0) return at;
    }
  };
  for (;;) {
    p = bytes.find('<', p);
    if (bytes[p + 1] == '/') break;  // the entry's end tag
    const std::string_view name = nameAt(p + 1);
    enum {
      kNone,
      kSubject,
      kDate,
      kMailId
    } field = SameUpper(name, subjectName)    ? kSubject
              : SameUpper(name, dateName)     ? kDate
              : SameUpper(name, kMailIdField) ? kMailId
                                              : kNone;
    if (field == kNone) {
      p = skip(p);
      continue;
    }
    const size_t tagEnd = TagEnd(bytes, p);
    // As the full parse: a field without a value fails the entry for the
    // feed and holds nothing itself, the other fields stay.
    std::optional<std::string>& value = field == kSubject ? entry.subject
                                        : field == kDate  ? entry.date
                                                          : entry.mailId;
    const auto fail = [&](const std::string& why) {
      if (!entry.failure) entry.failure = why;
      value.reset();
    };
    if (bytes[tagEnd - 2] == '/') {
      fail("its element " + std::string(name) + " holds no text");
      p = tagEnd;
      continue;
    }
    const size_t lt = bytes.find('<', tagEnd);
    const std::string text = PlainText(bytes.substr(tagEnd, lt - tagEnd), cp932);
    const bool endsHere = bytes[lt + 1] == '/';
    if (lt == tagEnd && endsHere) {
      fail("its element " + std::string(name) + " holds no text");
    } else if (!endsHere && (lt == tagEnd || WhiteOnly(text))) {
      // White space in front of another node is dropped on loading.
      fail("the first node in its element " + std::string(name) +
           " is not a text and has no value");
    } else {
      value = TrimSpaces(text);
    }
    p = skip(p);
  }
  return entry;
}

}  // namespace diary
