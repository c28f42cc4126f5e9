// The display page as a program of the web server: a FastCGI responder when
// the server starts it on a listening socket (lighttpd's mod_fastcgi,
// Apache's mod_fcgid) or when told where to listen (--fastcgi, for Apache's
// mod_proxy_fcgi), a CGI program otherwise. The request comes from the
// server's variables, the answer goes back to it, and one line goes to the
// server's error log when something went wrong.
#include <fcgiapp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fastcgi.h"
#include "web/display.h"

namespace {

constexpr const char* kUsage =
    "Usage: quillpost3-display [--help | --version | --fastcgi ADDRESS]\n"
    "  The diary's display page, run by the web server (lighttpd or Apache, see\n"
    "  the configurations that come with Quillpost3). It answers each request\n"
    "  (REQUEST_METHOD, QUERY_STRING with Year and Month, HTTP_IF_MODIFIED_SINCE;\n"
    "  a reply form's POST) from the settings in the hive of QUILLPOST_PREFIX,\n"
    "  the diary and the attachment folder; it writes only the comment file\n"
    "  (SaveCommnetXMLFile) and its companions beside it, and one line to the\n"
    "  server's error log when it fails or refuses a reply.\n"
    "\n"
    "  Started by the server on a listening socket (lighttpd's fastcgi.server\n"
    "  with bin-path, Apache's mod_fcgid), it is a FastCGI responder that\n"
    "  answers one request after another until SIGTERM, keeping the settings\n"
    "  read while the hive is unchanged. Started as a CGI program, it answers\n"
    "  the one request of its environment.\n"
    "\n"
    "  --fastcgi unix:PATH   a FastCGI responder on a socket of its own at PATH\n"
    "                        (for Apache's mod_proxy_fcgi), made with the\n"
    "                        rights the umask leaves; removed at SIGTERM\n"
    "  --fastcgi systemd     a FastCGI responder on the socket a service\n"
    "                        manager passed (LISTEN_FDS)\n";

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Started by a web server as CGI, the words of a query without "=" may
  // come as arguments: they are never options. From a shell, they are.
  if (argc > 1 && std::getenv("GATEWAY_INTERFACE") == nullptr) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::puts("quillpost3-display (Quillpost3) " QP_VERSION);
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--fastcgi") == 0) {
      std::string error;
      const int fd = web::ListenOn(argv[2], error);
      if (fd < 0) {
        std::fprintf(stderr, "quillpost3-display: %s\n", error.c_str());
        return 1;
      }
      const std::string address = argv[2];
      return web::ServeFastCgi(fd, address.rfind("unix:", 0) == 0 ? address.substr(5) : "");
    }
    std::fprintf(stderr, "quillpost3-display: unexpected argument \"%s\"\n%s", argv[1], kUsage);
    return 1;
  }
  // A listening socket in place of standard input: the server started a
  // FastCGI responder.
  if (!FCGX_IsCGI()) return web::ServeFastCgi(0);

  const web::Request request = web::GatewayRequest(
      Env, [](char* buffer, size_t size) { return std::fread(buffer, 1, size, stdin); });
  const web::Response response = web::Answer(request);
  const std::string out = web::CgiText(response);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!response.logLine.empty())
    std::fprintf(stderr, "Quillpost3 display: %s\n", response.logLine.c_str());
  return 0;
}
