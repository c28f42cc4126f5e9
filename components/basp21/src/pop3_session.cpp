/*
 * Carries a POP3 conversation over a connection that libcurl opens and logs in, and reads the
 * server text and listings that go with it. The constructor only sets options; Open connects, and
 * then commands go out through Send while their answers are taken in the same order with Status
 * and, for multi-line ones, Lines. Both read from one buffer, with a shared read position and
 * line-start flag, so an answer left unread is taken for the next one. The first failure marks the
 * session unusable for good, and Close then skips QUIT.
 */
#include "pop3_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <strings.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>

#include "automation/error.h"
#include "basp21/basp21.h"
#include "net/loopback.h"
#include "net/port.h"

namespace basp21 {
namespace {

// curl_global_init must finish before the first handle is made; call_once makes other threads wait
// for it.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Gives nullopt for an empty host as well. A missing or blank port keeps the default of Server,
// 110.
std::optional<Server> ParseServer(const std::string& text) {
  size_t tab = text.find('\t');
  std::string host = Trim(text.substr(0, tab));
  std::string port = tab == std::string::npos ? "" : Trim(text.substr(tab + 1));
  if (host.empty()) return std::nullopt;
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  // Only what a host name or address is made of: nothing that could turn
  // the URL into another request (user info, path, query).
  for (char c : bare) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return std::nullopt;
  }
  Server s;
  // A colon marks an IPv6 address, which a URL needs in brackets: both "::1" and "[::1]" give host
  // "[::1]" and bare "::1".
  s.host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  s.bare = bare;
  if (!port.empty()) {
    const std::optional<int> number = net::ParsePort(port);
    if (!number) return std::nullopt;
    s.port = *number;
  }
  return s;
}

// Includes CURLE_USE_SSL_FAILED, which libcurl gives when STLS was demanded but not obtained, as
// under Guard::Stls.
bool IsTlsError(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

std::map<int, std::string> ParseListing(const std::string& text) {
  std::map<int, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int number = 0;
    std::string second;
    // Lines without a positive number and a second field are skipped, and text after the second
    // field is ignored. Of two lines with one number, emplace keeps the first.
    if (!(fields >> number >> second) || number <= 0) continue;
    out.emplace(number, second);
  }
  return out;
}

long long ParseSize(const std::string& text) {
  long long size = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  // Tested before the other failures, so that a huge size still compares as larger than a limit
  // instead of becoming -1, the answer for text that is no size, such as "" or "12x".
  if (error == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  if (error != std::errc() || end != text.data() + text.size() || size < 0) return -1;
  return size;
}

bool OffersPipelining(const std::string& capabilities) {
  bool offered = false;
  std::istringstream lines(capabilities);
  std::string line;
  while (std::getline(lines, line)) offered = offered || Upper(Trim(line)) == "PIPELINING";
  return offered;
}

Session::Session(const Server& server, const ReceiveRequest& request, Guard guard)
    : loopbackOnly_(guard == Guard::LoopbackClear) {
  InitCurl();
  curl_ = curl_easy_init();
  if (!curl_)
    throw automation::Error(automation::kUnexpected, "libcurl failed to start", kErrorSource);
  url_ = std::string(guard == Guard::Tls ? "pop3s://" : "pop3://") + server.host + ":" +
         std::to_string(server.port) + "/";
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl_, CURLOPT_USERNAME, request.user.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, request.password.c_str());
  // CURLUSESSL_ALL fails the connection when TLS cannot be had, before the password is sent.
  // CURLUSESSL_TRY below goes on in the clear, which is why OpenSocket restricts that guard to
  // loopback addresses.
  if (guard == Guard::Stls)
    curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (guard == Guard::LoopbackClear)
    curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  // Certificates and host names are always checked.
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is the system's; CURL_CA_BUNDLE names another one, as
  // for the curl tool (the tests' own certificate authority).
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca)
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
  // libcurl keeps this pointer and the `this` given below, so the object must stay where it is
  // while the handle lives.
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &Session::OpenSocket);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
  buffer_.resize(kReadBytes);
}

// Clears the old message first, since Error falls back to libcurl's general text when the buffer
// is empty. The socket is fetched because Wait polls it.
CURLcode Session::Open() {
  error_[0] = 0;
  CURLcode c = curl_easy_perform(curl_);
  if (c == CURLE_OK) c = curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket_);
  if (c != CURLE_OK) usable_ = false;
  return c;
}

// A second call returns false and does nothing, so the destructor may follow an explicit Close.
// The destructor sends QUIT too: a session dropped while still usable commits its deletions. False
// does not prove that they were not committed, as the answer may have been lost.
bool Session::Close() {
  if (!curl_) return false;
  bool committed = false;
  if (usable_ && Send("QUIT\r\n")) {
    std::string reply;
    // Takes the next line as the answer to QUIT, so the answers to earlier commands must have been
    // read by now.
    committed = ReadLine(&reply) && reply.starts_with("+OK");
  }
  curl_easy_cleanup(curl_);
  curl_ = nullptr;
  return committed;
}

bool Session::Send(const std::string& commands) {
  size_t done = 0;
  while (done < commands.size()) {
    size_t n = 0;
    CURLcode c = curl_easy_send(curl_, commands.data() + done, commands.size() - done, &n);
    if (c == CURLE_AGAIN) {
      // Nothing is read during this wait, so a caller that sends many commands ahead must leave
      // few enough answers unread that the server does not stall on writing them.
      if (!Wait(POLLOUT)) return Broken("the server takes no more commands");
      continue;
    }
    if (c != CURLE_OK) return Broken(curl_easy_strerror(c));
    done += n;
  }
  return true;
}

bool Session::Status(bool* ok) {
  std::string line;
  if (!ReadLine(&line)) return false;
  *ok = line.starts_with("+OK");
  // "-ERR" leaves the session usable; anything else means that the place in the stream of answers
  // is lost.
  if (!*ok && !line.starts_with("-ERR")) return Broken("not a POP3 answer: " + line.substr(0, 80));
  return true;
}

// Call it after Status has read the "+OK" line. From "Hi\r\n..x\r\n.\r\n" the sink gets "Hi\r\n",
// then ".x\r\n", and the last line ends the answer.
bool Session::Lines(const std::function<bool(const char*, size_t)>& sink) {
  for (;;) {
    // Whole lines, as many as the buffer holds, in one piece; a line that
    // begins with "." ends the piece.
    const char* p = in_.data() + inPos_;
    const char* end = in_.data() + in_.size();
    const char* run = p;
    while (p < end) {
      if (atLineStart_ && *p == '.') {
        const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
        // A lone dot may be the end or a stuffed line, so it waits in the buffer, with
        // atLineStart_ still true, until its line is complete.
        if (!eol) break;  // not all there yet
        if (run < p && !sink(run, p - run)) return Broken("cannot keep the message");
        std::string_view rest(p + 1, eol - p);
        // Set before the return, so that the next pipelined answer is read from just after the "."
        // line.
        inPos_ = (eol + 1) - in_.data();
        if (rest == "\r\n" || rest == "\n") return true;  // the end
        p += 1;                                           // the stuffed dot goes
        run = p;
      }
      const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
      if (!eol) {
        // The part of the line at hand is passed on now; without this, a "." opening the next read
        // in mid-line would be taken for a stuffed dot.
        atLineStart_ = false;
        p = end;
        break;
      }
      p = eol + 1;
      atLineStart_ = true;
    }
    if (run < p && !sink(run, p - run)) return Broken("cannot keep the message");
    inPos_ = p - in_.data();
    if (!Fill()) return false;
  }
}

// Keeps the first reason, as later failures only follow from it, and returns false so that callers
// can return its result directly.
bool Session::Broken(const std::string& why) {
  if (usable_) why_ = why;
  usable_ = false;
  return false;
}

bool Session::Wait(short events) {
  struct pollfd p {
    static_cast<int>(socket_), events, 0
  };
  for (;;) {
    int r = poll(&p, 1, kTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up on the socket also counts as ready; the libcurl call that follows
    // reports it. The timeout covers one wait, not a whole answer, and starts anew after a signal.
    return r == 1;
  }
}

bool Session::Fill() {
  if (!usable_) return false;
  // Moves the unread bytes to the front, which invalidates pointers into in_; Lines takes its own
  // afresh after each call.
  in_.erase(0, inPos_);
  inPos_ = 0;
  for (;;) {
    size_t n = 0;
    // Tried before waiting, because the TLS layer may already hold decrypted bytes that poll on
    // the socket would not show.
    CURLcode c = curl_easy_recv(curl_, buffer_.data(), buffer_.size(), &n);
    if (c == CURLE_AGAIN) {
      if (!Wait(POLLIN)) return Broken("the server stopped answering");
      continue;
    }
    if (c != CURLE_OK) return Broken(curl_easy_strerror(c));
    if (n == 0) return Broken("the server closed the connection");
    in_.append(buffer_.data(), n);
    return true;
  }
}

bool Session::ReadLine(std::string* line) {
  for (;;) {
    size_t eol = in_.find('\n', inPos_);
    if (eol != std::string::npos) {
      *line = in_.substr(inPos_, eol + 1 - inPos_);
      inPos_ = eol + 1;
      atLineStart_ = true;
      return true;
    }
    // Bounds the buffer against a line that never ends. It is tested only while no newline is
    // there, so a longer line that arrived whole still passes.
    if (in_.size() - inPos_ > (64u << 10)) return Broken("an answer line without end");
    if (!Fill()) return false;
  }
}

curl_socket_t Session::OpenSocket(void* self, curlsocktype, struct curl_sockaddr* a) {
  auto* s = static_cast<Session*>(self);
  // The count is never reset, so one Session gets at most one socket, and connecting again takes a
  // new Session.
  if (s->sockets_++ > 0) return CURL_SOCKET_BAD;
  // A name that should mean the machine itself but resolves elsewhere
  // gets no clear login.
  if (s->loopbackOnly_ && !IsLoopback(&a->addr)) return CURL_SOCKET_BAD;
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace basp21
