// The plain scan: the writer's layout (comments.h, writer.cpp), and nothing
// else, read without a parser. Everything it takes is read the way the full
// reader reads it; whatever it does not take (a comment, a CDATA section,
// another order, white space of another kind, a byte that is not
// Shift_JIS, a reference it does not know) ends the scan there, and the
// full reader reads the file from its start and gives what follows. So a
// file another program wrote, or broke, reads exactly as before.
//
// Markup is ASCII and Shift_JIS trail bytes are 0x40 and above, so '<',
// '&', '"', '>' and the control characters are never part of a character:
// looking for them byte by byte is sound.
#include <charconv>
#include <exception>

#include "readers.h"
#include "xml/text.h"

namespace comments::internal {
namespace {

constexpr std::string_view kStart = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Replies>\n";
constexpr std::string_view kReplyStart = "<Reply MailID=\"";
constexpr std::string_view kReplyEnd = "</Reply>\n";
constexpr std::string_view kEnd = "</Replies>\n";

bool IsXmlChar(uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return (cp < 0xD800) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The reference at the start of `s` ("&...;"): appends its character and
// gives its length, or 0 for one the scan does not take.
size_t Reference(std::string_view s, std::string& out) {
  const size_t semi = s.substr(0, 12).find(';');
  if (semi == std::string_view::npos || semi < 3) return 0;
  const std::string_view name = s.substr(1, semi - 1);
  char named = 0;
  if (name == "amp") named = '&';
  if (name == "lt") named = '<';
  if (name == "gt") named = '>';
  if (name == "quot") named = '"';
  if (name == "apos") named = '\'';
  if (named) {
    out += named;
    return semi + 1;
  }
  if (name[0] != '#') return 0;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.starts_with('x')) digits.remove_prefix(1), base = 16;
  // from_chars takes no sign and no prefix here, but a leading "+" or
  // blank would be its own business: only digits pass.
  uint32_t cp = 0;
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || !IsXmlChar(cp)) return 0;
  AppendUtf8(out, cp);
  return semi + 1;
}

// Appends bytes of code page 932 that hold no markup.
bool AppendRun(std::string_view run, bool ascii, std::string& out) {
  if (ascii) {
    out.append(run);
    return true;
  }
  try {
    out += xml::DecodeShiftJis(run);
  } catch (const std::exception&) {
    return false;  // not Shift_JIS: the full reader says what is wrong
  }
  return true;
}

// The text of an element's content or of an attribute value in double
// quotes, as the full reader gives it; false for anything the writer would
// have written otherwise (a raw '>', CR, or, in a value, tab and LF, which
// a parser would turn into blanks).
bool Value(std::string_view raw, bool attribute, std::string& out) {
  if (raw.size() > kMaxPlainValue) return false;
  size_t start = 0;
  bool ascii = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c > '>') {
      if (c >= 0x80) ascii = false;
      continue;
    }
    if (c >= 0x20 ? c != '&' && c != '<' && c != '>' : (c == '\n' || c == '\t') && !attribute)
      continue;
    if (c != '&') return false;
    if (!AppendRun(raw.substr(start, i - start), ascii, out)) return false;
    const size_t length = Reference(raw.substr(i), out);
    if (length == 0) return false;
    i += length - 1;
    start = i + 1;
    ascii = true;
  }
  return AppendRun(raw.substr(start), ascii, out);
}

struct Cursor {
  std::string_view s;
  size_t p = 0;

  bool Literal(std::string_view text) {
    if (s.compare(p, text.size(), text) != 0) return false;
    p += text.size();
    return true;
  }
  // The bytes up to `stop` (which stays unread).
  bool Until(char stop, std::string_view& raw) {
    const size_t at = s.find(stop, p);
    if (at == std::string_view::npos) return false;
    raw = s.substr(p, at - p);
    p = at;
    return true;
  }
  bool Attribute(std::string& out) {
    std::string_view raw;
    return Until('"', raw) && Value(raw, true, out) && Literal("\"");
  }
  // "<Name>text</Name>\n" with `open` = "<Name>" and `close` = "</Name>\n".
  bool Element(std::string_view open, std::string_view close, std::string& out) {
    std::string_view raw;
    return Literal(open) && Until('<', raw) && Value(raw, false, out) && Literal(close);
  }
};

// One reply, from its start tag to its end tag and the line break after it.
bool ParseReply(std::string_view bytes, Reply& reply) {
  Cursor c{bytes};
  std::string_view seq;
  if (!c.Literal(kReplyStart) || !c.Attribute(reply.mailId) || reply.mailId.empty() ||
      !c.Literal(" Seq=\"") || !c.Until('"', seq) || !c.Literal("\">\n"))
    return false;
  if (seq.empty() || seq[0] < '0' || seq[0] > '9') return false;
  auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), reply.sequence);
  if (ec != std::errc() || end != seq.data() + seq.size() || reply.sequence == 0) return false;
  if (!c.Element("<Time>", "</Time>\n", reply.time) ||
      !c.Element("<Name>", "</Name>\n", reply.name) ||
      !c.Element("<Text>", "</Text>\n", reply.text))
    return false;
  while (!c.Literal(kReplyEnd)) {
    auto& [name, value] = reply.headers.emplace_back();
    std::string_view raw;
    if (!c.Literal("<Header Name=\"") || !c.Attribute(name) || !c.Literal(">") ||
        !c.Until('<', raw) || !Value(raw, false, value) || !c.Literal("</Header>\n"))
      return false;
  }
  return c.p == bytes.size();
}

// A comment, CDATA section or processing instruction could hold "</Reply>"
// that ends no reply: a reply passed over unread holds none of them.
bool HidesMarkup(std::string_view bytes) {
  for (size_t at = bytes.find('<'); at != std::string_view::npos; at = bytes.find('<', at + 1))
    if (at + 1 < bytes.size() && (bytes[at + 1] == '!' || bytes[at + 1] == '?')) return true;
  return false;
}

}  // namespace

PlainScan::State PlainScan::Scan(std::string_view bytes, bool last, size_t& used,
                                 const EachReply& each) {
  used = 0;
  if (!started_) {
    if (bytes.size() < kStart.size())
      return !last && kStart.starts_with(bytes) ? State::kMore : State::kOther;
    if (!bytes.starts_with(kStart)) return State::kOther;
    started_ = true;
    used = kStart.size();
  }
  for (;;) {
    const std::string_view rest = bytes.substr(used);
    // The root's end tag ends the file; what is cut off at the end of the
    // bytes may be the start of it or of the next reply.
    if (last && rest == kEnd) return State::kEnd;
    if (!last && ((rest.size() <= kEnd.size() && kEnd.starts_with(rest)) ||
                  (rest.size() < kReplyStart.size() && kReplyStart.starts_with(rest))))
      return State::kMore;
    if (!rest.starts_with(kReplyStart)) return State::kOther;
    size_t end = rest.substr(0, kMaxPlainReply).find(kReplyEnd);
    if (end == std::string_view::npos)
      return last || rest.size() >= kMaxPlainReply ? State::kOther : State::kMore;
    end += kReplyEnd.size();
    const std::string_view bytesOfReply = rest.substr(0, end);
    if (only_ && trusted_) {
      std::string mailId;
      Cursor c{bytesOfReply, kReplyStart.size()};
      if (!c.Attribute(mailId)) return State::kOther;
      if (!only_->count(mailId)) {
        if (HidesMarkup(bytesOfReply)) return State::kOther;
        ++given_;
        used += end;
        continue;
      }
    }
    Reply reply;
    if (!ParseReply(bytesOfReply, reply) || reply.sequence <= lastSequence_) return State::kOther;
    lastSequence_ = reply.sequence;
    ++given_;
    used += end;
    if (!only_ || only_->count(reply.mailId)) each(std::move(reply));
  }
}

}  // namespace comments::internal
