// The web server's side of FastCGI, for the responder's tests: the records
// of one request (begin, parameters, body), sent on a connection to the
// responder's socket, and its answer read back, standard output and error
// apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

using Params = std::vector<std::pair<std::string, std::string>>;

struct FastCgiAnswer {
  std::string out, err;
  bool ended = false;  // an end-of-request record came
  uint32_t appStatus = 0;
  uint8_t protocolStatus = 0xff;
};

// The records of one request with `id`; `keepConnection` asks the responder
// to leave the connection open for the next one.
std::string FastCgiRecords(const Params& params, const std::string& body, uint16_t id = 1,
                           bool keepConnection = false);

// A connection to a Unix socket; -1 when nothing answers there.
int ConnectUnix(const std::filesystem::path& socket);
void SendAll(int fd, const std::string& bytes);
// Reads records until the end of request `id` or the end of the connection.
FastCgiAnswer ReadAnswer(int fd, uint16_t id = 1);

// One request on a connection of its own.
FastCgiAnswer FastCgiCall(const std::filesystem::path& socket, const Params& params,
                          const std::string& body = {});

// The display program as a CGI program with these variables added to this
// process's environment and `body` on its standard input: its standard
// output.
std::string CgiCall(const Params& params, const std::string& body = {});

// The display program as a FastCGI responder on a socket of its own
// (--fastcgi unix:PATH), with this process's environment; stopped by its
// process id.
class Responder {
 public:
  explicit Responder(const std::filesystem::path& socket);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  pid_t pid() const { return pid_; }
  const std::filesystem::path& socket() const { return socket_; }
  // SIGTERM, then its exit status (as waitpid gives it); -1 when it did not
  // end within a few seconds (it is then killed).
  int Stop();

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace webtest
