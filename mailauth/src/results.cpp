// The reader and printer of the Authentication-Results field, written from
// the field's grammar in RFC 8601 section 2.2 with the pieces it borrows:
// CFWS, quoted-string, local-part and atext from RFC 5322, token and value
// from RFC 2045, Keyword from RFC 5321, domain-name from RFC 6376.
//
// The value comes from the mail, and the field the sender wrote reaches this
// reader as well as the provider's: every step moves forward over the text
// (a pvalue is read once per form it may have), and comments nest by a
// counter, not by recursion.
#include "results.h"

#include <cstddef>

#include "text.h"

namespace mailauth {

namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Letters, digits and "-": the characters of a Keyword (ASCII only).
bool IsLdh(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

// A label of a domain name may carry UTF-8, as a domain in a mail may.
bool IsLabelChar(char c) { return IsLdh(c) || IsHigh(c); }
bool IsLetDig(char c) { return IsAlpha(c) || IsDigit(c) || IsHigh(c); }

// Printable ASCII (and UTF-8) but for the specials: RFC 2045's token.
bool IsTokenChar(char c) {
  if (IsHigh(c)) return true;
  if (c <= ' ' || c == 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// RFC 5322's atext.
bool IsAtext(char c) {
  if (IsAlpha(c) || IsDigit(c) || IsHigh(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Visible ASCII but "(", ")" and "\"; and UTF-8.
bool IsCtext(char c) {
  return IsHigh(c) || (c >= 33 && c <= 126 && c != '(' && c != ')' && c != '\\');
}
// Visible ASCII but the quote and "\"; and UTF-8.
bool IsQtext(char c) { return IsHigh(c) || (c >= 33 && c <= 126 && c != '"' && c != '\\'); }
// What may follow "\" in a quoted pair: VCHAR or WSP (and UTF-8).
bool IsQuotable(char c) { return IsHigh(c) || (c >= 33 && c <= 126) || IsWsp(c); }

class Reader {
 public:
  // `strict`: no "/" in a property's unquoted value (see PValue), for the
  // printer, whose form keeps to the grammar.
  explicit Reader(std::string_view text, bool strict = false) : s_(text), strict_(strict) {}

  size_t pos() const { return pos_; }
  void Rewind(size_t pos) { pos_ = pos; }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // The end of the payload: nothing left but the line break that ends it.
  bool AtEnd() const {
    std::string_view rest = s_.substr(pos_);
    return rest.empty() || rest == "\r\n" || rest == "\n";
  }

  // A line break that folds: CRLF (or a bare LF, as mail files on disk end
  // their lines) with a blank after it.
  size_t FoldAt(size_t at) const {
    size_t n = 0;
    if (at < s_.size() && s_[at] == '\r') n = 1;
    if (at + n < s_.size() && s_[at + n] == '\n' && at + n + 1 < s_.size() && IsWsp(s_[at + n + 1]))
      return n + 1;
    return 0;
  }

  // [CFWS]: blanks, folds and comments. False for a comment that is not
  // closed or holds a control character; `skipped` says whether anything
  // was passed over.
  bool SkipCfws(bool* skipped = nullptr) {
    const size_t start = pos_;
    for (;;) {
      SkipFws();
      if (Peek() != '(') break;
      if (!SkipComment()) return false;
    }
    if (skipped) *skipped = pos_ != start;
    return true;
  }

  // Keyword (RFC 5321's Ldh-str): letters, digits and "-", not ending in "-".
  bool Keyword(std::string* out) {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsLdh(s_[pos_])) ++pos_;
    if (pos_ == start || s_[pos_ - 1] == '-') return false;
    *out = AsciiLower(s_.substr(start, pos_ - start));
    return true;
  }

  bool Digits(std::string* out) {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    if (pos_ == start) return false;
    *out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // RFC 2045's value: a token or a quoted string. `slash`: the token may
  // hold "/" too (see PValue).
  bool Value(std::string* out, bool slash = false) {
    if (Peek() == '"') return QuotedString(out);
    const size_t start = pos_;
    while (pos_ < s_.size() && (IsTokenChar(s_[pos_]) || (slash && s_[pos_] == '/'))) ++pos_;
    if (pos_ == start) return false;
    *out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // pvalue = [CFWS] ( value / [ [ local-part ] "@" ] domain-name ) [CFWS].
  // Both forms are read and the longer one is taken: whatever follows a
  // pvalue (a blank, a comment, ";", the next Keyword) can never be the
  // rest of a longer pvalue, so the shorter form could only fail there.
  // A token here may hold "/": servers write the start of a signature
  // (header.b, base64) without quotes, and the sender chooses those
  // characters; nothing else in the grammar can follow a pvalue with "/".
  bool PValue(std::string* out) {
    if (!SkipCfws()) return false;
    const size_t start = pos_;
    std::string address, value;
    const bool isAddress = AddressForm(&address);
    const size_t addressEnd = pos_;
    Rewind(start);
    const bool isValue = Value(&value, !strict_);
    const size_t valueEnd = pos_;
    if (isAddress && (!isValue || addressEnd >= valueEnd)) {
      *out = std::move(address);
      Rewind(addressEnd);
    } else if (isValue) {
      *out = std::move(value);
    } else {
      return false;
    }
    return SkipCfws();
  }

 private:
  void SkipFws() {
    for (;;) {
      while (pos_ < s_.size() && IsWsp(s_[pos_])) ++pos_;
      const size_t fold = FoldAt(pos_);
      if (fold == 0) return;
      pos_ += fold;
    }
  }

  // A comment with all the comments inside it: a counter keeps the depth.
  bool SkipComment() {
    size_t depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) return true;
      } else if (c == '\\') {
        if (pos_ + 1 >= s_.size() || !IsQuotable(s_[pos_ + 1])) return false;
        pos_ += 2;
      } else if (IsWsp(c) || IsCtext(c)) {
        ++pos_;
      } else if (size_t fold = FoldAt(pos_)) {
        pos_ += fold;
      } else {
        return false;
      }
    }
    return false;
  }

  // The quoted string's text: quoted pairs resolved, the line breaks of
  // folds dropped, the blanks kept.
  bool QuotedString(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size() || !IsQuotable(s_[pos_ + 1])) return false;
        *out += s_[pos_ + 1];
        pos_ += 2;
      } else if (IsWsp(c) || IsQtext(c)) {
        *out += c;
        ++pos_;
      } else if (size_t fold = FoldAt(pos_)) {
        pos_ += fold;  // the line break goes; the blank after it is text
      } else {
        return false;
      }
    }
    return false;
  }

  // RFC 6376's domain-name: two labels or more, each of letters, digits
  // and "-", beginning and ending with a letter or digit.
  bool DomainName(std::string* out) {
    const size_t start = pos_;
    int labels = 0;
    for (;;) {
      if (pos_ >= s_.size() || !IsLetDig(s_[pos_])) break;
      size_t end = pos_;
      while (end < s_.size() && IsLabelChar(s_[end])) ++end;
      while (end > pos_ && s_[end - 1] == '-') --end;  // a label ends in a letter or digit
      pos_ = end;
      ++labels;
      if (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsLetDig(s_[pos_ + 1]))
        ++pos_;
      else
        break;
    }
    if (labels < 2) {
      Rewind(start);
      return false;
    }
    *out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // local-part = dot-atom / quoted-string, with CFWS around it (RFC 5322).
  // Not the obsolete form, whose blanks and comments around each dot
  // would let one value run on over the properties after it
  // ("header.d=a. header.s=b@example.jp" as one address).
  bool LocalPart(std::string* out) {
    if (!SkipCfws()) return false;
    if (Peek() == '"') {
      if (!QuotedString(out)) return false;
    } else {
      const size_t start = pos_;
      for (;;) {
        const size_t word = pos_;
        while (pos_ < s_.size() && IsAtext(s_[pos_])) ++pos_;
        if (pos_ == word) break;
        if (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsAtext(s_[pos_ + 1]))
          ++pos_;
        else
          break;
      }
      if (pos_ == start) return false;
      *out = std::string(s_.substr(start, pos_ - start));
    }
    return SkipCfws();
  }

  // [ [ local-part ] "@" ] domain-name
  bool AddressForm(std::string* out) {
    const size_t start = pos_;
    std::string local, domain;
    if (LocalPart(&local) && Take('@')) {
      if (!DomainName(&domain)) return false;
      *out = local + "@" + domain;
      return true;
    }
    Rewind(start);
    const bool at = Take('@');
    if (!DomainName(&domain)) return false;
    *out = (at ? "@" : "") + domain;
    return true;
  }

  std::string_view s_;
  const bool strict_;
  size_t pos_ = 0;
};

// resinfo after its ";": methodspec [ CFWS reasonspec ] [ CFWS 1*propspec ].
// The caller has read the method's Keyword and the CFWS after it.
bool ReadResult(Reader& r, std::string method, MethodResult* out) {
  out->method = std::move(method);
  if (r.Take('/')) {
    if (!r.SkipCfws() || !r.Digits(&out->version) || !r.SkipCfws()) return false;
  }
  if (!r.Take('=') || !r.SkipCfws() || !r.Keyword(&out->result)) return false;
  bool gap = false;
  if (!r.SkipCfws(&gap)) return false;
  while (!r.AtEnd() && r.Peek() != ';') {
    // The reason and the first property stand apart from what precedes them.
    if (!gap && out->properties.empty()) return false;
    std::string word;
    if (!r.Keyword(&word) || !r.SkipCfws()) return false;
    if (r.Take('=')) {
      if (word != "reason" || out->reason || !out->properties.empty()) return false;
      std::string reason;
      if (!r.SkipCfws() || !r.Value(&reason) || !r.SkipCfws(&gap)) return false;
      out->reason = std::move(reason);
      continue;
    }
    Property p;
    p.type = std::move(word);
    if (!r.Take('.') || !r.SkipCfws() || !r.Keyword(&p.name) || !r.SkipCfws() || !r.Take('=') ||
        !r.PValue(&p.value))
      return false;
    out->properties.push_back(std::move(p));
  }
  return true;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A value as a token when it is one (a property's value also as an
// address when it reads back as the same), else as a quoted string.
void PrintValue(std::string_view value, std::string* out, bool property = false) {
  bool bare = IsToken(value);
  if (!bare && property) {
    Reader r(value, true);
    std::string back;
    bare = r.PValue(&back) && r.pos() == value.size() && back == value;
  }
  if (bare) {
    *out += value;
    return;
  }
  *out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

}  // namespace

const std::string* MethodResult::Find(std::string_view type, std::string_view name) const {
  for (const Property& p : properties)
    if (p.type == type && p.name == name) return &p.value;
  return nullptr;
}

std::optional<AuthResults> ParseAuthResults(std::string_view value) {
  Reader r(value);
  AuthResults field;
  if (!r.SkipCfws() || !r.Value(&field.authServId)) return std::nullopt;
  bool gap = false;
  if (!r.SkipCfws(&gap)) return std::nullopt;
  if (gap && IsDigit(r.Peek())) {
    if (!r.Digits(&field.version) || !r.SkipCfws()) return std::nullopt;
  }
  bool none = false;
  for (;;) {
    if (!r.SkipCfws()) return std::nullopt;
    if (r.AtEnd()) break;
    if (!r.Take(';') || !r.SkipCfws()) return std::nullopt;
    if (r.AtEnd()) {
      // One ";" after the last result, but not a field of nothing else.
      if (field.results.empty() && !none) return std::nullopt;
      break;
    }
    if (none) return std::nullopt;  // "none" stands alone
    std::string method;
    if (!r.Keyword(&method) || !r.SkipCfws()) return std::nullopt;
    if (field.results.empty() && method == "none" && (r.AtEnd() || r.Peek() == ';')) {
      none = true;
      continue;
    }
    MethodResult result;
    if (!ReadResult(r, std::move(method), &result)) return std::nullopt;
    field.results.push_back(std::move(result));
  }
  if (!none && field.results.empty()) return std::nullopt;
  return field;
}

std::string PrintAuthResults(const AuthResults& field) {
  std::string out;
  PrintValue(field.authServId, &out);
  if (!field.version.empty()) out += " " + field.version;
  if (field.results.empty()) out += "; none";
  for (const MethodResult& m : field.results) {
    out += "; " + m.method;
    if (!m.version.empty()) out += "/" + m.version;
    out += "=" + m.result;
    if (m.reason) {
      out += " reason=";
      PrintValue(*m.reason, &out);
    }
    for (const Property& p : m.properties) {
      out += " " + p.type + "." + p.name + "=";
      PrintValue(p.value, &out, true);
    }
  }
  return out;
}

bool IsFirstVersion(std::string_view digits) {
  if (digits.empty()) return true;
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i) == "1";
}

}  // namespace mailauth
