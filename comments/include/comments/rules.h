// What a reply may hold, and the checks against the spam a reply form
// draws. The display page decides with these; they read no setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace comments {

inline constexpr size_t kMaxRequestBytes = 64 * 1024;  // a POST's body
inline constexpr size_t kDefaultMaxTextChars = 4000;   // ResMaxSize "0" or empty
inline constexpr size_t kMaxNameChars = 64;

// ResMaxSize as a number of characters: its digits, or the default for
// "0", an empty text and anything that is not a number.
size_t MaxTextChars(std::string_view resMaxSize);

// The text as it is stored: bytes that are not UTF-8 mended, CR LF, CR and
// the line and paragraph separators made LF (in a name, a space), every
// other control and every invisible format character (zero-width spaces
// and joiners, direction marks and overrides, the byte-order mark, soft
// hyphens, tag characters) dropped, tabs made spaces, and white space at
// either end cut.
std::string CleanText(std::string_view utf8, bool multiline);

// Characters (code points) of a UTF-8 text.
size_t CountChars(std::string_view utf8);

// True when the text holds markup or forum link codes: "<" before a
// letter, "/", "!" or "?" (<a , <img, </, <!--), and "[url", "[link",
// "[img" (no case).
bool HasMarkup(std::string_view text);

// Japan time, as the file keeps it: "2026-04-02T21:34:56+09:00".
std::string JapanTime(int64_t unixSeconds);
// "2026年4月2日 21:34" for the page; the text itself for anything else.
std::string ShownTime(std::string_view stored);

// The session a reply form is issued to: a random id in an HttpOnly
// cookie, and a token in the form that is an HMAC under a key of the web
// account's own over the id, the time of issue with a nonce, and a tag of
// the User-Agent. Nothing is kept per session; a token is spent once through
// the writer's record of spent tokens.
inline constexpr int64_t kTokenSeconds = 2 * 60 * 60;

// 32 hexadecimal digits from the system's random source.
std::string NewSessionId();
bool IsSessionId(std::string_view text);

class TokenKey {
 public:
  // The key in `path` (32 bytes), made there on first use with mode 0600;
  // two requests making it at once end up with the same key. Raises
  // std::runtime_error when it can be neither read nor made, or is not a
  // file of this account's own with mode 0600.
  static TokenKey Open(const std::string& path);
  std::string Issue(std::string_view session, std::string_view userAgent, int64_t now) const;

  enum class Verdict { kValid, kForged, kExpired, kOtherAgent };
  // kForged for a token not made with this key for this session;
  // kOtherAgent (with checkAgent) for one issued to another User-Agent.
  Verdict Check(std::string_view token, std::string_view session, std::string_view userAgent,
                int64_t now, bool checkAgent) const;
  // When the token stops being valid (Unix time), for the spent record.
  static int64_t Expiry(std::string_view token);

 private:
  std::string key_;
};

}  // namespace comments
