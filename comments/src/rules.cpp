/*
 * Cleans and measures reply text, formats times, and makes the session ids and signed tokens that
 * a reply form carries. The text and time helpers keep no state, while ids and keys need libsodium
 * started first. A token is tied to a session and a user agent by an HMAC under a key loaded from
 * a file, or made there on first use. Issuing and checking build that HMAC through the same
 * helper, so tokens already handed out fail once its message layout changes.
 */
#include "comments/rules.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "xml/text.h"

namespace comments {
namespace {

// Expects a code point up to 0x10FFFF and does not check it. U+00E9 takes the second branch and
// gives C3 A9.
void AppendUtf8(std::string& out, int32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Trim(const std::string& s, std::string_view spaces) {
  const size_t a = s.find_first_not_of(spaces);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(spaces) - a + 1);
}

std::string Hex(const unsigned char* p, size_t n) {
  // sodium_bin2hex also writes a closing NUL: it needs the extra byte, which is dropped again
  // below.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

void Init() {
  // A second start gives 1, not an error, so Init may be called before each use.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

size_t MaxTextChars(std::string_view s) {
  size_t n = 0;
  // The whole string must be a positive number: "500" gives 500, while "0", "12x" and a number too
  // large for size_t give the default.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n == 0)
    return kDefaultMaxTextChars;
  return n;
}

std::string CleanText(std::string_view utf8, bool multiline) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    int32_t c = xml::NextUtf8(utf8, i);
    if (c < 0) c = 0xFFFD;
    if (c == '\r') {
      // `i` already stands past the CR, so CR LF becomes one break and a lone CR becomes one too.
      if (i < utf8.size() && utf8[i] == '\n') ++i;
      c = '\n';
    }
    // Breaks and tabs must be turned before the category test below: U+0085, LF and tab are
    // control characters and would be dropped there, joining the words around them.
    if (c == 0x2028 || c == 0x2029 || c == 0x85) c = '\n';
    if (c == '\n') {
      out += multiline ? '\n' : ' ';
      continue;
    }
    if (c == '\t') {
      out += ' ';
      continue;
    }
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    // Hangul fillers and the grapheme joiner show nothing either.
    if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x034F) continue;
    AppendUtf8(out, c);
  }
  // What an XML file cannot hold (U+FFFE ...) as the file would mend it.
  return Trim(xml::MendText(out), multiline ? " \n" : " ");
}

size_t CountChars(std::string_view utf8) {
  size_t n = 0;
  // Counts the bytes that start a code point, so C3 A9 is one, but a letter with a separate
  // combining mark is two.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool HasMarkup(std::string_view text) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < text.size(); ++i) {
    // "a < b" and "<3" pass, since neither a space nor a digit opens a tag.
    if (text[i] == '<' && i + 1 < text.size()) {
      const char n = lower(text[i + 1]);
      if ((n >= 'a' && n <= 'z') || n == '/' || n == '!' || n == '?') return true;
    }
    if (text[i] == '[') {
      std::string word;
      // Takes up to four characters, the length of "link": "[URL=" gives "url=", which is why only
      // the start is compared.
      for (size_t j = i + 1; j < text.size() && j < i + 5; ++j) word += lower(text[j]);
      if (word.starts_with("url") || word.starts_with("link") || word.starts_with("img"))
        return true;
    }
  }
  return false;
}

std::string JapanTime(int64_t unixSeconds) {
  // The shift comes before gmtime_r, so the server's own time zone plays no part: 0 gives
  // 1970-01-01T09:00:00+09:00.
  const std::time_t t = static_cast<std::time_t>(unixSeconds + 9 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+09:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string ShownTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  const std::string text(s);
  // %n is not counted among the six, and `used` stays 0 unless the offset matched too.
  // "2024-03-05T07:08:09+09:00" becomes "2024年3月5日 07:08"; text of another form comes back
  // unchanged.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d+09:00%n", &y, &mo, &d, &h, &mi, &sec,
                  &used) == 6 &&
      used == static_cast<int>(text.size()))
    return std::to_string(y) + "年" + std::to_string(mo) + "月" + std::to_string(d) + "日 " +
           (h < 10 ? "0" : "") + std::to_string(h) + ":" + (mi < 10 ? "0" : "") +
           std::to_string(mi);
  return text;
}

std::string NewSessionId() {
  Init();
  // 16 bytes make the 32 lower-case digits IsSessionId asks for.
  unsigned char id[16];
  randombytes_buf(id, sizeof id);
  return Hex(id, sizeof id);
}

bool IsSessionId(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TokenKey TokenKey::Open(const std::string& path) {
  Init();
  TokenKey k;
  // The first pass may find no key and make one; the second reads whichever key is then in place,
  // this process's or another's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      unsigned char key[crypto_auth_hmacsha256_KEYBYTES];
      // Asked of the open descriptor, not the path, so the file checked is the file read. Any
      // permission bit for group or others refuses the key.
      const bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                       (st.st_mode & 077) == 0;
      const ssize_t n = own ? read(fd, key, sizeof key) : -1;
      close(fd);
      if (!own)
        throw std::runtime_error("the key " + path + " is not this account's own with mode 0600");
      if (n != static_cast<ssize_t>(sizeof key))
        throw std::runtime_error("the key " + path + " is too short");
      k.key_.assign(reinterpret_cast<const char*>(key), sizeof key);
      sodium_memzero(key, sizeof key);
      return k;
    }
    if (errno != ENOENT) break;
    // Made whole under a name of its own, then linked into place: a
    // second request that makes one at the same time keeps the first.
    const std::string temp = path + ".new." + std::to_string(getpid());
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) break;
    unsigned char key[crypto_auth_hmacsha256_KEYBYTES];
    crypto_auth_hmacsha256_keygen(key);
    // Flushed before the link, so that the final name is not given to a key still waiting to be
    // written.
    const bool written =
        write(out, key, sizeof key) == static_cast<ssize_t>(sizeof key) && fsync(out) == 0;
    sodium_memzero(key, sizeof key);
    close(out);
    if (written && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      unlink(temp.c_str());
      break;
    }
    unlink(temp.c_str());
  }
  throw std::runtime_error("cannot read or make the key " + path + ": " + std::strerror(errno));
}

namespace {
std::string AgentTag(std::string_view userAgent) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(userAgent.data()), userAgent.size());
  return Hex(d, 8);
}
std::string Mac(const std::string& key, std::string_view session, std::string_view issued,
                std::string_view tag) {
  // The line breaks keep the fields apart: without them "ab" and "c" would sign the same as "a"
  // and "bc".
  const std::string message =
      "reply-token\n" + std::string(session) + "\n" + std::string(issued) + "\n" + std::string(tag);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), reinterpret_cast<const unsigned char*>(key.data()));
  return Hex(mac, sizeof mac);
}
}  // namespace

std::string TokenKey::Issue(std::string_view session, std::string_view userAgent,
                            int64_t now) const {
  // A nonce of its own: two pages loaded in the same second get two
  // tokens, each spent on its own.
  unsigned char nonce[8];
  randombytes_buf(nonce, sizeof nonce);
  const std::string issued = std::to_string(now) + "-" + Hex(nonce, sizeof nonce);
  const std::string tag = AgentTag(userAgent);
  // Neither the time with its nonce nor the hex fields hold a dot, so Check can split at the first
  // two.
  return issued + "." + tag + "." + Mac(key_, session, issued, tag);
}

int64_t TokenKey::Expiry(std::string_view token) {
  int64_t issued = 0;
  // Reading stops at the dash. The MAC is not looked at here, and a token without a leading number
  // counts as issued at 0.
  std::from_chars(token.data(), token.data() + token.size(), issued);
  return issued + kTokenSeconds;
}

TokenKey::Verdict TokenKey::Check(std::string_view token, std::string_view session,
                                  std::string_view userAgent, int64_t now, bool checkAgent) const {
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || !IsSessionId(session)) return Verdict::kForged;
  const std::string_view issued = token.substr(0, a), tag = token.substr(a + 1, b - a - 1),
                         mac = token.substr(b + 1);
  // Computed over the fields as they came and compared before the time is read, so kExpired and
  // kOtherAgent are given only for tokens signed with this key for this session.
  const std::string expected = Mac(key_, session, issued, tag);
  if (mac.size() != expected.size() ||
      sodium_memcmp(mac.data(), expected.data(), expected.size()) != 0)
    return Verdict::kForged;
  int64_t when = 0;
  auto [end, ec] = std::from_chars(issued.data(), issued.data() + issued.size(), when);
  // Reading *end is within the token even when digits fill the field: the dot found above follows
  // it.
  if (ec != std::errc() || end == issued.data() || *end != '-') return Verdict::kForged;
  // With `now` at 1000, a token of 1060 still passes and one of 1061 does not; an age of exactly
  // kTokenSeconds passes.
  if (when > now + 60 || now - when > kTokenSeconds) return Verdict::kExpired;
  if (checkAgent && tag != AgentTag(userAgent)) return Verdict::kOtherAgent;
  return Verdict::kValid;
}

}  // namespace comments
