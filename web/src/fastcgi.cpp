#include "fastcgi.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// Whether everything the server sent on `fd` was read (or it closed its
// end).
bool NothingUnread(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// All of `iov` on `fd`, through short writes and a socket that is full for
// a while; false when the server is gone or does not read for long.
bool WriteAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      pollfd out{fd, POLLOUT, 0};
      constexpr int kMostWaitMs = 30000;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && poll(&out, 1, kMostWaitMs) > 0) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    for (; count > 0 && left >= iov->iov_len; ++iov, --count) left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// The answer as standard-output records of the request, written at once:
// libfcgi's stream sends a record, each a write that wakes the server, for
// every 8 KiB of it. Nothing is left in that stream, so the end of the
// stream and of the request follow from FCGX_Finish_r in their order.
void WriteAnswer(FCGX_Request& fcgi, const std::string& text) {
  if (fcgi.ipcFd < 0) return Write(fcgi.out, text);
  // A record: version 1, type 6 (standard output), the request's id and
  // the length of what follows, each of two bytes, high byte first.
  constexpr size_t kHeaderBytes = 8, kRecordMost = 65535;
  constexpr unsigned char kVersion = 1, kStdout = 6;
  constexpr int kBatch = 16;
  unsigned char headers[kBatch][kHeaderBytes];
  iovec iov[2 * kBatch];
  for (size_t from = 0; from < text.size();) {
    int count = 0;
    for (int r = 0; r < kBatch && from < text.size(); ++r) {
      const size_t length = std::min(kRecordMost, text.size() - from);
      unsigned char* h = headers[r];
      h[0] = kVersion;
      h[1] = kStdout;
      h[2] = static_cast<unsigned char>(fcgi.requestId >> 8);
      h[3] = static_cast<unsigned char>(fcgi.requestId);
      h[4] = static_cast<unsigned char>(length >> 8);
      h[5] = static_cast<unsigned char>(length);
      h[6] = 0;  // no padding
      h[7] = 0;
      iov[count++] = {h, kHeaderBytes};
      iov[count++] = {const_cast<char*>(text.data() + from), length};
      from += length;
    }
    if (!WriteAll(fcgi.ipcFd, iov, count)) return;
  }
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
    WriteAnswer(fcgi, out);
    if (!logLine.empty()) Write(fcgi.err, "Quillpost3 display: " + logLine + "\n");
    // libfcgi's close waits, up to 2 s, for the server to close its end
    // first, so that bytes the server sent and nobody read cannot reset
    // the connection under the answer; the next request waits all that
    // while. With nothing left unread there is nothing to reset it: the
    // connection is closed at once.
    const bool lingering = fcgi.ipcFd >= 0 && !fcgi.keepConnection;
    if (lingering && NothingUnread(fcgi.ipcFd)) FCGX_Detach(&fcgi);
    FCGX_Finish_r(&fcgi);
    fcgi.detached = 0;
  }
  FCGX_Free(&fcgi, 1);
  if (!ownPath.empty()) unlink(ownPath.c_str());
  return status;
}

}  // namespace web
