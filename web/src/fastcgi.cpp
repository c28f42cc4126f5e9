#include "fastcgi.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "comments/rules.h"
#include "kept_answer.h"

namespace web {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

volatile sig_atomic_t stopAsked = 0;

void AskStop(int) { stopAsked = 1; }

int UnixListener(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path \"" + path + "\" is empty or too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is no socket";
      return -1;
    }
    // A socket that still answers belongs to a responder that runs; one
    // that refuses is what a responder that was killed left behind.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = probe >= 0 && connect(probe, raw, sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (answers) {
      error = "another responder answers on " + path;
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, raw, sizeof address) != 0 || listen(fd, 128) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void Write(FCGX_Stream* stream, const std::string& text) {
  if (!text.empty()) FCGX_PutStr(text.data(), static_cast<int>(text.size()), stream);
}

}  // namespace

Request GatewayRequest(const GatewayVariable& variable, const BodyRead& read) {
  Request request;
  constexpr long kMost = 1 << 20;
  const long length = std::strtol(variable("CONTENT_LENGTH").c_str(), nullptr, 10);
  request.bodyTooLarge = length > static_cast<long>(comments::kMaxRequestBytes);
  char buffer[16384];
  for (long left = std::min(length, kMost); left > 0;) {
    const size_t n = read(buffer, std::min<size_t>(sizeof buffer, left));
    if (n == 0) break;
    left -= static_cast<long>(n);
    if (!request.bodyTooLarge) request.body.append(buffer, n);
  }
  request.method = variable("REQUEST_METHOD");
  request.query = variable("QUERY_STRING");
  request.ifModifiedSince = variable("HTTP_IF_MODIFIED_SINCE");
  request.cookie = variable("HTTP_COOKIE");
  request.referer = variable("HTTP_REFERER");
  request.userAgent = variable("HTTP_USER_AGENT");
  request.https = Lower(variable("HTTPS")) == "on" || variable("REQUEST_SCHEME") == "https";
  request.variable = variable;
  return request;
}

int ListenOn(const std::string& address, std::string& error) {
  if (address.rfind("unix:", 0) == 0) return UnixListener(address.substr(5), error);
  if (address == "systemd") {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != getpid() ||
        std::strtol(fds, nullptr, 10) < 1) {
      error = "no socket was passed (LISTEN_PID and LISTEN_FDS do not name this process)";
      return -1;
    }
    constexpr int kFirstPassed = 3;
    return kFirstPassed;
  }
  error = "\"" + address + "\" is no address to listen on (unix:PATH or systemd)";
  return -1;
}

int ServeFastCgi(int listenFd, const std::string& ownPath) {
  // The signals that end the responder are held while a request is in hand
  // and let in only while it waits for the next one, so that the request
  // is answered whole and no wait can miss them.
  sigset_t stopping, waiting;
  sigemptyset(&stopping);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, s);
  sigprocmask(SIG_BLOCK, &stopping, &waiting);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waiting, s);
  struct sigaction action {};
  action.sa_handler = AskStop;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  // A reader that went away is an error on that request's stream, not the
  // end of the responder.
  signal(SIGPIPE, SIG_IGN);

  // Only ppoll waits: a connection another process took first, or one
  // that was reset before it came to be accepted, leaves accept with
  // nothing to do instead of blocking with the signals held.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  if (FCGX_Init() != 0) return 1;
  FCGX_Request fcgi;
  FCGX_InitRequest(&fcgi, listenFd, FCGI_FAIL_ACCEPT_ON_INTR);
  int status = 0;
  std::string out, logLine;
  while (!stopAsked) {
    // The next request comes on the connection the server keeps open, or
    // as a new one on the listening socket.
    pollfd next{fcgi.ipcFd >= 0 ? fcgi.ipcFd : listenFd, POLLIN, 0};
    const int ready = ppoll(&next, 1, nullptr, &waiting);
    if (stopAsked) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    if (next.fd == listenFd && (next.revents & POLLNVAL)) {
      status = 1;
      break;
    }
    if (FCGX_Accept_r(&fcgi) < 0) continue;
    // The answer's room is used again: a kept page costs a copy, not an
    // allocation, and goes out in one piece.
    logLine.clear();
    try {
      const Request request = GatewayRequest(
          [&fcgi](const std::string& name) {
            const char* value = FCGX_GetParam(name.c_str(), fcgi.envp);
            return std::string(value ? value : "");
          },
          [&fcgi](char* buffer, size_t size) {
            const int got = FCGX_GetStr(buffer, static_cast<int>(size), fcgi.in);
            return got > 0 ? static_cast<size_t>(got) : 0;
          });
      AnswerKept(request, out, logLine);
    } catch (const std::exception& e) {
      // Answer keeps its own failures in the response; what escapes it
      // (memory) fails this request, not the responder.
      Response failed;
      failed.status = 500;
      failed.headers = {{"Content-Type", "text/plain; charset=UTF-8"},
                        {"Cache-Control", "no-store"}};
      out = CgiText(failed);
      logLine = std::string("cannot answer the request: ") + e.what();
    }
    Write(fcgi.out, out);
    if (!logLine.empty()) Write(fcgi.err, "Quillpost3 display: " + logLine + "\n");
    FCGX_Finish_r(&fcgi);
  }
  FCGX_Free(&fcgi, 1);
  if (!ownPath.empty()) unlink(ownPath.c_str());
  return status;
}

}  // namespace web
