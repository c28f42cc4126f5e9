// The display page as a CGI program: the request from the environment the
// web server sets, the answer on standard output, one line on standard
// error (the server's error log) when something went wrong.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/display.h"

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main() {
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
