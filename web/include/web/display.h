// The display page: one request in, one answer out. It reads the settings
// from the hive, the diary and the names in the attachment folder, and
// writes nothing but the comment file and its companions beside it.
//
//   GET  ?Year=2026&Month=4   that month's entries, by their M_Date
//   GET  (no query, or numbers that are no month)   the newest month that
//        holds entries, and the page says so
//   HEAD                      the same headers, no body
//   POST (a reply form's body) a reply to an entry, stored in the comment
//        file when replies are on and every spam check passes: 303 to the
//        entry; a page that says why otherwise
//   anything else             405
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace web {

struct Request {
  std::string method = "GET";
  std::string query;            // the raw query string, without "?"
  std::string ifModifiedSince;  // the header's text, empty when absent
  // For a reply (POST): the body, read up to comments::kMaxRequestBytes;
  // bodyTooLarge when the request announced more.
  std::string body;
  bool bodyTooLarge = false;
  std::string cookie, referer, userAgent;  // the headers' texts
  bool https = false;                      // the request came in over TLS
  // The CGI variables a reply keeps (SaveHTTPReqestHeader); none when unset.
  std::function<std::string(const std::string& name)> variable;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for HEAD, 304 and 405
  // One line for the server's error log when something went wrong.
  std::string logLine;
};

// Answers with the settings of the hive of the current prefix.
Response Answer(const Request& request);

// The answer as a CGI program writes it on standard output.
std::string CgiText(const Response& response);

// HTTP dates (RFC 9110): IMF-fixdate out; IMF-fixdate, RFC 850 and asctime
// forms in. Parse gives -1 for a text that is none of them.
std::string FormatHttpDate(std::time_t t);
std::time_t ParseHttpDate(const std::string& text);

}  // namespace web
