/*
 * Turns a configured server text into host and port, checks envelope addresses, and sends one
 * message as a single blocking libcurl transfer. ParseSmtpServer fills the SmtpServer from which
 * SendMail builds the URL and decides how strictly to demand TLS. During the transfer libcurl
 * calls back into Read, Progress and OpenSocket, which share one Upload on SendMail's stack, while
 * Debug writes to a string beside it. Once the transfer has ended, SendMail reads both to word the
 * failure.
 */
#include "smtp.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/loopback.h"
#include "net/port.h"

namespace notice {
namespace {

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':';
}

// The server's last answer line, for the reason of a refusal.
int Debug(CURL*, curl_infotype type, char* data, size_t size, void* last) {
  if (type == CURLINFO_HEADER_IN) {
    // `data` is not null-terminated, so the length comes from `size`. The cut at 200 bytes bounds
    // the error text that SendMail builds; each new line replaces the one before.
    std::string line(data, std::min<size_t>(size, 200));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    *static_cast<std::string*>(last) = line;
  }
  return 0;
}

struct Upload {
  // Borrowed from SendMail's arguments, which outlive the transfer.
  const std::string* message;
  size_t done = 0;
  const std::function<void(size_t)>* progress;
  bool loopbackOnly = false;
  // Counts the sockets OpenSocket let through; zero after a failed connection tells SendMail that
  // no address was accepted.
  int sockets = 0;
  const std::atomic<bool>* cancel = nullptr;
};

// libcurl asks about once a second, also while it waits to connect or for
// an answer: a set cancel flag ends the call there.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* u = static_cast<Upload*>(data);
  // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which SendMail
  // words separately. Without a flag nothing is cancelled.
  return u->cancel && u->cancel->load() ? 1 : 0;
}

size_t Read(char* buffer, size_t size, size_t count, void* data) {
  auto* u = static_cast<Upload*>(data);
  // Hands over what fits or what is left: with a 64,000-byte buffer, a message of 100,000 bytes
  // goes as 64,000, then 36,000, then 0, which libcurl takes as the end.
  size_t n = std::min(size * count, u->message->size() - u->done);
  std::memcpy(buffer, u->message->data() + u->done, n);
  u->done += n;
  // An empty std::function throws when called, hence the test. A read at the end reports the same
  // total again.
  if (*u->progress) (*u->progress)(u->done);
  return n;
}

curl_socket_t OpenSocket(void* data, curlsocktype, struct curl_sockaddr* a) {
  auto* u = static_cast<Upload*>(data);
  // A name that should mean the machine itself but resolves elsewhere gets
  // no clear dialogue.
  if (u->loopbackOnly && !net::IsLoopback(&a->addr)) return CURL_SOCKET_BAD;
  // Counted before the call, so a failing socket() is not mistaken for a refused address.
  ++u->sockets;
  // This callback replaces libcurl's own socket call, so close-on-exec has to be set here to keep
  // the connection out of programs the process starts.
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

// "mx:587" gives host "mx" and port 587, "[::1]:587" gives bare "::1" and host "[::1]", and "::1"
// alone keeps port 25.
std::optional<SmtpServer> ParseSmtpServer(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  // A blank text leaves both positions at npos, so this must come before the substr.
  if (b == std::string::npos) return std::nullopt;
  std::string t = text.substr(b, e - b + 1);
  std::string host = t, port;
  if (t.front() == '[') {
    size_t close = t.find(']');
    // `close` below 2 is "[]", brackets with nothing between them.
    if (close == std::string::npos || close < 2) return std::nullopt;
    host = t.substr(1, close - 1);
    std::string rest = t.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket only a port may follow: "[::1]x" and "[::1]:" are both refused.
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (size_t colon = t.find(':');
             colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon separates a port. With two or more, as in "::1", the whole text stays the
    // host.
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // Only what a host name or address is made of: nothing that could turn
  // the URL into another request (user info, path, query).
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!HostChar(c)) return std::nullopt;
  SmtpServer s;
  s.bare = host;
  // In a URL an IPv6 address needs brackets, or its colons would run into the one before the port.
  s.host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) {
    const std::optional<int> number = net::ParsePort(port);
    if (!number) return std::nullopt;
    s.port = *number;
  }
  return s;
}

bool IsPlainAddress(const std::string& address) {
  // The last "@" divides the address; an earlier one falls into the local part, where it is not
  // among the allowed characters, so "a@b@c" is refused.
  size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size() || address.size() > 254)
    return false;
  for (size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (i < at) {
      if (!letter && !std::strchr("!#$%&'*+-/=?^_`{|}~.", c)) return false;
    } else if (i > at) {
      if (!letter && c != '-' && c != '.') return false;
    }
  }
  return true;
}

SmtpResult SendMail(const SmtpServer& server, const std::string& from, const std::string& to,
                    const std::string& message, const std::function<void(size_t)>& progress,
                    const std::atomic<bool>* cancel) {
  static std::once_flag once;
  // libcurl's global set-up has to precede the first handle; call_once also holds back a second
  // thread until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  SmtpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "libcurl failed to start";
    return result;
  }
  const bool implicitTls = server.port == 465;
  // The hint comes from the name alone and relaxes STARTTLS to optional below. `loopbackOnly`
  // therefore makes OpenSocket check the address actually resolved. On port 465 TLS comes first
  // anyway, so that check is not needed.
  const bool loopbackHint = net::IsLoopbackHost(server.bare);
  Upload upload{&message, 0, &progress, !implicitTls && loopbackHint, 0, cancel};
  std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + server.host + ":" +
                    std::to_string(server.port);
  char error[CURL_ERROR_SIZE] = {};
  std::string envelopeFrom = "<" + from + ">";
  // libcurl keeps only the pointer to this list, so it is freed after the transfer, not before.
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, envelopeFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // Off the machine the mail never goes in clear: STARTTLS or nothing. To
  // the machine itself it takes STARTTLS where offered.
  if (!implicitTls)
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     static_cast<long>(loopbackHint ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is the system's; CURL_CA_BUNDLE names another one, as
  // for the curl tool and the POP3 receiver.
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca)
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &upload);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops answering must not hold the notice for long.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &upload);
  // Progress is called only while NOPROGRESS is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  std::string lastAnswer;
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Debug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &lastAnswer);
  // Debug is called only in verbose mode; with a debug function set, the trace goes there instead
  // of to stderr.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  CURLcode c = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (c == CURLE_OK) {
    result.accepted = true;
    return result;
  }
  std::string where = server.host + ":" + std::to_string(server.port);
  // The specific causes come before the general text. A failed connection counts as a refused
  // address only if OpenSocket let no socket through; if one was opened, the machine itself did
  // not answer and libcurl's message is used.
  if (c == CURLE_ABORTED_BY_CALLBACK)
    result.error = where + ": given up, the program is ending";
  else if (c == CURLE_USE_SSL_FAILED)
    result.error = where + " offers no STARTTLS; the mail is not sent in clear";
  else if (upload.loopbackOnly && upload.sockets == 0 && c == CURLE_COULDNT_CONNECT)
    result.error = where + " does not resolve to the machine itself; the mail is not sent in clear";
  else
    result.error = where + ": " + (error[0] ? error : curl_easy_strerror(c)) +
                   (lastAnswer.empty() ? "" : " (the server's last answer: " + lastAnswer + ")");
  return result;
}

}  // namespace notice
