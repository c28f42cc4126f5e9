// The POP3 side of RcvMail: the server text read, the guard the password
// gets, and one session over libcurl's connection with the few answers the
// receiver reads from it.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/loopback.h"
#include "receive.h"

namespace basp21 {

struct Server {
  std::string host;  // as it goes into the URL ("[::1]" for IPv6)
  std::string bare;  // as the resolver takes it ("::1")
  int port = 110;
};

// "host<TAB>port"; nullopt for a host that is no host name or address, or
// a port out of range.
std::optional<Server> ParseServer(const std::string& text);

// A loopback host text is only a hint; the address connected to decides.
using net::IsLoopbackHost;

bool IsTlsError(CURLcode c);

// How the password is kept off the line.
enum class Guard {
  Tls,            // port 995: TLS from the first byte
  Stls,           // STLS, or no session at all
  LoopbackClear,  // the machine itself: STLS when offered, else any login
};

// "number second" lines of a UIDL or LIST answer, by message number.
std::map<int, std::string> ParseListing(const std::string& text);

// A size of a LIST line; a number too large to hold is as large as can be.
long long ParseSize(const std::string& text);

// Whether a CAPA answer offers PIPELINING.
bool OffersPipelining(const std::string& capabilities);

// One POP3 session over one connection. libcurl opens it: the connection,
// TLS with the certificate checked, STLS, and the login. The commands after
// that are written here over libcurl's connection, so that several go out
// at once where the server allows it (PIPELINING): one round trip for all
// the deletions, a window of retrievals in flight. A second connection is
// refused outright: message numbers and deletion marks belong to one.
class Session {
 public:
  Session(const Server& server, const ReceiveRequest& request, Guard guard);
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects and logs in.
  CURLcode Open();

  // Sends QUIT, which commits the deletions, and closes. True when the
  // server answered +OK: then the deletions are certainly committed.
  bool Close();

  // Writes `commands` (each ending in CRLF) at once.
  bool Send(const std::string& commands);

  // The status line of the next answer; false when the connection failed.
  // *ok tells "+OK" from "-ERR".
  bool Status(bool* ok);

  // The lines of a multi-line answer, up to its "." line, unstuffed, handed
  // to `sink` in large pieces (false from `sink` stops with an error).
  bool Lines(const std::function<bool(const char*, size_t)>& sink);

  bool usable() const { return usable_; }
  const std::string& error() const { return why_; }
  std::string Error(CURLcode c) const {
    return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(c));
  }

 private:
  static constexpr size_t kReadBytes = 256 * 1024;
  static constexpr int kTimeoutMs = 120 * 1000;

  bool Broken(const std::string& why);
  bool Wait(short events);
  // More bytes into the buffer, after what is still unread.
  bool Fill();
  bool ReadLine(std::string* line);
  static curl_socket_t OpenSocket(void* self, curlsocktype, struct curl_sockaddr* a);

  bool loopbackOnly_;
  CURL* curl_ = nullptr;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::string url_;
  char error_[CURL_ERROR_SIZE] = {};
  int sockets_ = 0;
  bool usable_ = true;
  std::string why_;
  std::string in_;  // received, not yet read from inPos_ on
  size_t inPos_ = 0;
  bool atLineStart_ = true;
  std::vector<char> buffer_;
};

}  // namespace basp21
