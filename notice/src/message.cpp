/*
 * Builds the whole mail as one string from the replies it is given. NoticeSubject and NoticeBody
 * make plain UTF-8 with LF line ends; ComposeMail then puts these behind ASCII headers and encodes
 * them. Nothing here reads a clock, a file or shared state, so equal input gives the same bytes,
 * which a repeated notice relies on.
 */
#include "message.h"

#include <ctime>

namespace notice {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the casts a signed char above 0x7F would be sign-extended and overwrite the bits of
    // its neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string EncodedWords(std::string_view text) {
  // 45 bytes make 60 characters of base64, which with "=?UTF-8?B?" and
  // "?=" stay within the 75 a word may have.
  constexpr size_t kBytes = 45;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // After one ASCII letter and three-byte characters, 45 falls inside the character begun at 43,
    // so the word ends at 43. Stopping at start + 1 keeps the loop advancing even on stray
    // continuation bytes.
    size_t end = std::min(text.size(), start + kBytes);
    // Back to the start of a character: a word holds whole characters.
    while (end < text.size() && end > start + 1 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string MailDate(int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Shifted by nine hours and read as UTC, so the process's time zone has no effect: 0 gives "Thu,
  // 1 Jan 1970 09:00:00 +0900".
  time_t t = static_cast<time_t>(unixSeconds + 9 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %04d %02d:%02d:%02d +0900", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

std::string ComposeMail(const MailText& m) {
  std::string out;
  out += "Date: " + MailDate(m.date) + "\r\n";
  out += "From: <" + m.from + ">\r\n";
  out += "To: <" + m.to + ">\r\n";
  out += "Subject: " + EncodedWords(m.subject) + "\r\n";
  out += "Message-ID: " + m.messageId + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  // A mail the program writes by itself: no vacation reply to it.
  out += "Auto-Submitted: auto-generated\r\n";
  out += "\r\n";
  std::string body;
  body.reserve(m.body.size() + m.body.size() / 16);
  for (char c : m.body) {
    // Done before the encoding, which hides line breaks from the transport. The body must hold
    // bare LF, as a CR already there would be doubled.
    if (c == '\n') body += '\r';
    body += c;
  }
  std::string encoded = Base64(body);
  // 76 is a multiple of four, so each full line decodes by itself to 57 bytes.
  for (size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

std::string NoticeSubject(const std::string& title, size_t count) {
  std::string subject = title.empty() ? std::string("Web日記") : title;
  return subject + ": 新しいレス " + std::to_string(count) + " 件";
}

std::string NoticeBody(const std::vector<ListedReply>& replies) {
  std::string body = "Web日記に新しいレスが " + std::to_string(replies.size()) + " 件あります。\n";
  for (const auto& r : replies) {
    body += "\n";
    body += "■ " + (r.subject.empty() ? std::string("(件名のない記事)") : r.subject) + "\n";
    body += r.link + "\n";
    body += "名前: " + (r.name.empty() ? std::string("(名前なし)") : r.name) + "\n";
    body += "日時: " + r.time + "\n";
    // The text indented, so that its lines read as one reply.
    body += "  ";
    // "a\nb" comes out with both lines indented.
    for (char c : r.text) {
      body += c;
      if (c == '\n') body += "  ";
    }
    body += "\n";
  }
  return body;
}

}  // namespace notice
