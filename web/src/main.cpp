// The display page as a CGI program: the request from the environment the
// web server sets, the answer on standard output, one line on standard
// error (the server's error log) when something went wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comments/rules.h"
#include "web/display.h"

namespace {

constexpr const char* kUsage =
    "Usage: quillpost3-display [--help | --version]\n"
    "  The diary's display page, a CGI program: run by the web server (lighttpd\n"
    "  or Apache, see the configurations that come with Quillpost3), it answers\n"
    "  the request in the CGI environment (REQUEST_METHOD, QUERY_STRING with\n"
    "  Year and Month, HTTP_IF_MODIFIED_SINCE; a reply form's POST) from the\n"
    "  settings in the hive of QUILLPOST_PREFIX, the diary and the attachment\n"
    "  folder; it writes only the comment file (SaveCommnetXMLFile) and its\n"
    "  companions beside it, and one line to standard error when it fails or\n"
    "  refuses a reply.\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The body of a reply, up to its bound; the rest of a larger one is read
// and dropped, up to a further bound: Apache's CGI daemon hands the body
// over a socket, and a socket closed with bytes unread resets the
// connection before the answer reaches the reader.
void ReadRequestBody(web::Request& request) {
  constexpr long kMost = 1 << 20;
  const long length = std::strtol(Env("CONTENT_LENGTH").c_str(), nullptr, 10);
  request.bodyTooLarge = length > static_cast<long>(comments::kMaxRequestBytes);
  char buffer[16384];
  for (long left = std::min(length, kMost); left > 0;) {
    const size_t n = std::fread(buffer, 1, std::min<size_t>(sizeof buffer, left), stdin);
    if (n == 0) break;
    left -= static_cast<long>(n);
    if (!request.bodyTooLarge) request.body.append(buffer, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Started by a web server, the words of a query without "=" may come as
  // arguments: they are never options. From a shell, they are.
  if (argc > 1 && std::getenv("GATEWAY_INTERFACE") == nullptr) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::puts("quillpost3-display (Quillpost3) " QP_VERSION);
      return 0;
    }
    std::fprintf(stderr, "quillpost3-display: unexpected argument \"%s\"\n%s", argv[1], kUsage);
    return 1;
  }
  web::Request request;
  ReadRequestBody(request);
  request.method = Env("REQUEST_METHOD");
  request.query = Env("QUERY_STRING");
  request.ifModifiedSince = Env("HTTP_IF_MODIFIED_SINCE");
  request.cookie = Env("HTTP_COOKIE");
  request.referer = Env("HTTP_REFERER");
  request.userAgent = Env("HTTP_USER_AGENT");
  request.https = Lower(Env("HTTPS")) == "on" || Env("REQUEST_SCHEME") == "https";
  request.variable = [](const std::string& name) { return Env(name.c_str()); };
  const web::Response response = web::Answer(request);
  const std::string out = web::CgiText(response);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!response.logLine.empty())
    std::fprintf(stderr, "Quillpost3 display: %s\n", response.logLine.c_str());
  return 0;
}
