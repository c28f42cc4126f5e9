// The display page as a CGI program: the request from the environment the
// web server sets, the answer on standard output, one line on standard
// error (the server's error log) when something went wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/display.h"

namespace {

constexpr const char* kUsage =
    "Usage: quillpost3-display [--help | --version]\n"
    "  The diary's display page, a CGI program that only reads: run by the web\n"
    "  server (lighttpd or Apache, see the configurations that come with\n"
    "  Quillpost3), it answers the request in the CGI environment\n"
    "  (REQUEST_METHOD, QUERY_STRING with Year and Month, HTTP_IF_MODIFIED_SINCE)\n"
    "  from the settings in the hive of QUILLPOST_PREFIX, the diary and the\n"
    "  attachment folder, and writes one line to standard error when it fails.\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The page takes no request body, but reads one it was sent (a refused
// POST), up to a bound: Apache's CGI daemon hands the body over a socket,
// and a socket closed with bytes unread resets the connection before the
// answer reaches the reader.
void DiscardRequestBody() {
  constexpr long kMost = 1 << 20;
  const long length = std::strtol(Env("CONTENT_LENGTH").c_str(), nullptr, 10);
  char buffer[16384];
  for (long left = std::min(length, kMost); left > 0;) {
    const size_t n = std::fread(buffer, 1, std::min<size_t>(sizeof buffer, left), stdin);
    if (n == 0) break;
    left -= static_cast<long>(n);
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
  DiscardRequestBody();
  web::Request request;
  request.method = Env("REQUEST_METHOD");
  request.query = Env("QUERY_STRING");
  request.ifModifiedSince = Env("HTTP_IF_MODIFIED_SINCE");
  const web::Response response = web::Answer(request);
  const std::string out = web::CgiText(response);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!response.logLine.empty())
    std::fprintf(stderr, "Quillpost3 display: %s\n", response.logLine.c_str());
  return 0;
}
