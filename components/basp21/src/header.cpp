#include "header.h"

#include <algorithm>
#include <map>

#include "charset.h"

namespace basp21 {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient: characters outside the alphabet are skipped, padding optional.
std::string DecodeBase64(std::string_view s) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : s) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQ(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out += ' ';
    } else if (s[i] == '=' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct EncodedWord {
  size_t end = 0;  // one past "?="
  std::string charset;
  std::string bytes;
};

// An encoded word starting at `pos` ("=?"), read leniently: a B word may
// hold blanks (a fold inside the word), as some mobile mailers write it.
std::optional<EncodedWord> ParseEncodedWord(std::string_view s, size_t pos) {
  size_t q1 = s.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 == pos + 2) return std::nullopt;
  std::string_view charset = s.substr(pos + 2, q1 - pos - 2);
  if (std::any_of(charset.begin(), charset.end(),
                  [](char c) { return IsBlank(c) || c == '=' || c == '"'; }))
    return std::nullopt;
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  char enc = s[q1 + 1];
  if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') return std::nullopt;
  size_t textStart = q1 + 3;
  // The word's text ends at the first "?=", and holds no "=?": the search
  // stops at whichever comes first, so that no byte is looked at again for
  // the next word when this one is never closed.
  size_t close = textStart;
  for (; close + 1 < s.size(); ++close) {
    if (s[close] == '?' && s[close + 1] == '=') break;
    if (s[close] == '=' && s[close + 1] == '?') {
      if (close + 2 < s.size() && s[close + 2] == '=') {  // "...==?=": the '=' is the text's
        ++close;
        break;
      }
      return std::nullopt;
    }
  }
  if (close + 1 >= s.size()) return std::nullopt;
  std::string_view text = s.substr(textStart, close - textStart);
  bool hasBlank = std::any_of(text.begin(), text.end(), IsBlank);
  if (hasBlank && (enc == 'Q' || enc == 'q')) return std::nullopt;
  EncodedWord w;
  w.end = close + 2;
  std::string cs(charset);
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language
  w.charset = Lower(cs);
  w.bytes = (enc == 'B' || enc == 'b') ? DecodeBase64(text) : DecodeQ(text);
  return w;
}

bool HasAddressSpecials(std::string_view s) {
  return s.find_first_of("\"(),:;<>@[\\]") != std::string_view::npos;
}

std::string EscapeQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

namespace {

// "Name: value" with a name of printable ASCII; gives the colon's offset.
std::optional<size_t> FieldColon(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127;
  });
  if (!valid) return std::nullopt;
  return colon;
}

std::string_view FieldName(std::string_view line, size_t colon) {
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  return name;
}

std::string_view WithoutBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

HeaderBlock ReadHeaderBlock(std::string_view mail, size_t maxFields) {
  HeaderBlock block;
  // The line at `pos`, its break included; *next is where the one after it
  // begins. A line that the text cuts off (or none at all) may go on in a
  // longer text, and so may the header.
  auto lineAt = [&](size_t pos, size_t* next) {
    size_t eol = mail.find('\n', pos);
    if (eol == std::string_view::npos) block.reachedEnd = true;
    *next = eol == std::string_view::npos ? mail.size() : eol + 1;
    return mail.substr(pos, *next - pos);
  };
  auto add = [&](std::string_view line, size_t colon) {
    if (block.fields.size() >= maxFields) {
      block.tooManyFields = true;
      return false;
    }
    block.fields.push_back(
        {std::string(FieldName(line, colon)), std::string(line.substr(colon + 1))});
    return true;
  };
  // A line that is no field below a field, with a field after it, is read
  // as damage inside the header only once the header reaches its blank
  // line. A header that never does has lost that line, and then the first
  // such line is where the body begins, fields below it included: that
  // line may be the writer's first sentence ("Note: ..." below it), and no
  // text of a mail may vanish unseen. Above the first field a line that is
  // no field is always damage (a mailbox file's "From " line): no body
  // comes before the header.
  struct Damage {
    size_t at;      // offset of the line
    size_t fields;  // fields read before it
  };
  std::optional<Damage> damage;
  auto bodyFrom = [&](size_t at) {
    if (damage) {
      block.fields.resize(damage->fields);
      at = damage->at;
    }
    block.bodyStart = at;
    return block;
  };
  size_t pos = 0;
  while (pos < mail.size()) {
    size_t next;
    std::string_view line = lineAt(pos, &next);
    std::string_view content = WithoutBreak(line);
    if (content.empty()) {  // the blank line that ends the header
      block.bodyStart = next;
      return block;
    }
    std::string_view field = line;
    if (IsBlank(content.front())) {
      if (!block.fields.empty()) {  // a folded line of the field above
        block.fields.back().raw.append(line);
        pos = next;
        continue;
      }
      // The first field, indented by a broken mailer. A line of blanks
      // alone (the last line of a forwarded mail may have no line end)
      // holds no field.
      size_t indent = content.find_first_not_of(" \t");
      if (indent == std::string_view::npos) {
        pos = next;
        continue;
      }
      field = line.substr(indent);
    }
    if (auto colon = FieldColon(WithoutBreak(field))) {
      if (!add(field, *colon)) return block;
      pos = next;
      continue;
    }
    // No field. The lines folded below it belong to it: damage inside the
    // header when a field follows them, else the first lines of a body
    // that lost its blank line.
    size_t after = next;
    std::string_view following;
    while (after < mail.size()) {
      size_t afterNext;
      following = WithoutBreak(lineAt(after, &afterNext));
      if (following.empty() || !IsBlank(following.front())) break;
      after = afterNext;
    }
    if (after >= mail.size()) block.reachedEnd = true;
    if (after < mail.size() && !following.empty() && FieldColon(following)) {
      if (!block.fields.empty() && !damage) damage = Damage{pos, block.fields.size()};
      pos = after;
      continue;
    }
    return bodyFrom(pos);
  }
  block.reachedEnd = true;
  return bodyFrom(mail.size());
}

void UseLineFeeds(std::string* mail) {
  std::string& m = *mail;
  size_t first = m.find_first_of("\r\n");
  if (first == std::string::npos || m[first] == '\n') return;
  size_t after = m.find_first_not_of('\r', first);
  if (after != std::string::npos && m[after] == '\n') return;
  for (size_t i = first; i < m.size();) {
    if (m[i] != '\r') {
      ++i;
      continue;
    }
    size_t end = m.find_first_not_of('\r', i);
    if (end == std::string::npos) end = m.size();
    if (end == m.size() || m[end] != '\n') std::fill(m.begin() + i, m.begin() + end, '\n');
    i = end;
  }
}

std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out += c;
  size_t b = 0, e = out.size();
  while (b < e && IsBlank(out[b])) ++b;
  while (e > b && IsBlank(out[e - 1])) --e;
  return out.substr(b, e - b);
}

std::string RemoveControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t')
      out += ' ';
    else if (u >= 0x20 && u != 0x7F)
      out += c;
  }
  return out;
}

std::string DecodeHeaderValue(std::string_view raw, bool addressField) {
  const std::string text = Unfold(raw);
  std::string out;
  bool inQuotes = false;  // address fields: inside a quoted display name
  auto appendPlain = [&](std::string_view plain) {
    std::string decoded = GuessToUtf8(plain);
    if (addressField) {
      for (size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] == '\\')
          ++i;
        else if (decoded[i] == '"')
          inQuotes = !inQuotes;
      }
    }
    out += decoded;
  };
  auto appendWords = [&](const std::string& charset, const std::string& bytes) {
    std::string decoded = RemoveControls(ToUtf8(bytes, charset));
    if (addressField && inQuotes)
      out += EscapeQuoted(decoded);
    else if (addressField && HasAddressSpecials(decoded))
      out += "\"" + EscapeQuoted(decoded) + "\"";
    else
      out += decoded;
  };

  // Runs of encoded words of one charset are joined before conversion, so
  // that a character split across two words (ISO-2022-JP escapes, UTF-8
  // sequences) comes out whole. Blanks between encoded words vanish.
  std::string runCharset, runBytes;
  bool inRun = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("=?", pos);
    std::optional<EncodedWord> word;
    while (start != std::string::npos && !(word = ParseEncodedWord(text, start)))
      start = text.find("=?", start + 2);
    std::string_view plain(text.data() + pos,
                           (start == std::string::npos ? text.size() : start) - pos);
    bool blankOnly = std::all_of(plain.begin(), plain.end(), IsBlank);
    if (!(inRun && blankOnly && word)) {
      if (inRun) {
        appendWords(runCharset, runBytes);
        inRun = false;
        runBytes.clear();
      }
      appendPlain(plain);
    }
    if (!word) break;
    if (inRun && word->charset != runCharset) {
      appendWords(runCharset, runBytes);
      runBytes.clear();
    }
    runCharset = word->charset;
    runBytes += word->bytes;
    inRun = true;
    pos = word->end;
  }
  if (inRun) appendWords(runCharset, runBytes);
  return RemoveControls(out);
}

bool IsAddressField(std::string_view name) {
  static const char* const kNames[] = {"from",
                                       "to",
                                       "cc",
                                       "bcc",
                                       "reply-to",
                                       "sender",
                                       "resent-from",
                                       "resent-to",
                                       "resent-cc",
                                       "resent-bcc",
                                       "resent-sender",
                                       "errors-to",
                                       "return-receipt-to",
                                       "disposition-notification-to",
                                       "mail-followup-to",
                                       "mail-reply-to"};
  std::string n = Lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* k) { return n == k; });
}

std::optional<std::string> HeaderParameter(std::string_view raw, std::string_view wanted) {
  const std::string text = Unfold(raw);
  const std::string want = Lower(wanted);
  struct Param {
    std::string name, value;
  };
  std::vector<Param> params;
  size_t i = 0;
  // Skip the type itself.
  bool quoted = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ';' && !quoted) break;
  }
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ';' || IsBlank(text[i]))) ++i;
    size_t nameStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string name = Lower(Unfold(std::string_view(text).substr(nameStart, i - nameStart)));
    if (i >= text.size() || text[i] == ';') continue;
    ++i;  // '='
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i < text.size()) ++i;  // closing quote
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      size_t valueStart = i;
      while (i < text.size() && text[i] != ';') ++i;
      value = Unfold(std::string_view(text).substr(valueStart, i - valueStart));
    }
    params.push_back({std::move(name), std::move(value)});
  }

  // RFC 2231: name*=charset'lang'%xx, or sections name*0, name*1*, ...
  std::map<int, std::pair<std::string, bool>> sections;  // index -> (value, extended)
  for (auto& p : params) {
    if (p.name.size() <= want.size() || p.name.compare(0, want.size(), want) != 0 ||
        p.name[want.size()] != '*')
      continue;
    std::string_view rest = std::string_view(p.name).substr(want.size() + 1);
    if (rest.empty()) {
      sections.emplace(0, std::make_pair(p.value, true));
      continue;
    }
    bool extended = rest.back() == '*';
    if (extended) rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 4 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    sections.emplace(std::stoi(std::string(rest)), std::make_pair(p.value, extended));
  }
  if (!sections.empty()) {
    std::string charset, bytes;
    bool first = true;
    for (auto& [index, section] : sections) {
      std::string_view v = section.first;
      if (first && section.second) {
        size_t q1 = v.find('\'');
        size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
        if (q2 != std::string_view::npos) {
          charset = std::string(v.substr(0, q1));
          v = v.substr(q2 + 1);
        }
      }
      first = false;
      bytes += section.second ? PercentDecode(v) : std::string(v);
    }
    return RemoveControls(ToUtf8(bytes, charset));
  }
  for (auto& p : params) {
    if (p.name != want) continue;
    // Many mailers put encoded words, or raw 8-bit text, in plain values.
    return DecodeHeaderValue(p.value, false);
  }
  return std::nullopt;
}

}  // namespace basp21
