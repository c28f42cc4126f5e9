// The notice as a mail: headers, the subject as RFC 2047 encoded words, the
// UTF-8 body in base64 (RFC 2045), CRLF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace notice {

std::string Base64(std::string_view bytes);

// The text as "=?UTF-8?B?...?=" words of at most 75 characters each, never
// cutting a character, folded onto lines of their own (CRLF and a space).
std::string EncodedWords(std::string_view utf8);

// "Sun, 20 Dec 2026 17:51:14 +0900": the date in Japan time.
std::string MailDate(int64_t unixSeconds);

struct ListedReply {
  std::string subject;  // the entry's subject; empty when the diary lacks it
  std::string link;     // the entry's anchor on the display page
  std::string name, time, text;
};

struct MailText {
  std::string from, to, subject, messageId;
  int64_t date = 0;
  std::string body;  // UTF-8, lines separated by LF
};

std::string ComposeMail(const MailText& mail);

// The subject and the body listing the replies.
std::string NoticeSubject(const std::string& title, size_t count);
std::string NoticeBody(const std::vector<ListedReply>& replies);

}  // namespace notice
