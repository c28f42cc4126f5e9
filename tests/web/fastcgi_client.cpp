/*
 * Lets a test play the web server towards the display program, and run the same program as plain
 * CGI with the same parameters and body for comparison. FastCgiCall opens a connection, sends a
 * request encoded whole in memory, and collects records into an answer until the request ends.
 * CgiCall takes another path: environment variables, a pipe for the body and a pipe for the
 * output. Responder owns the long-running process, and its constructor returns once the socket
 * accepts a connection, so calls may follow at once.
 */
#include "fastcgi_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testsupport/prefix.h"

extern char** environ;

namespace webtest {
namespace {

using namespace std::chrono_literals;

enum : uint8_t { kBegin = 1, kEnd = 3, kParams = 4, kStdin = 5, kStdout = 6, kStderr = 7 };

// The header has 16 bits each for id and content length, high byte first: id 300 goes out as 1,
// 44. Content must therefore stay within 65535 bytes, which Stream sees to by cutting.
void Record(std::string& out, uint8_t type, uint16_t id, const std::string& content) {
  const unsigned char header[8] = {1,
                                   type,
                                   static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(id),
                                   static_cast<unsigned char>(content.size() >> 8),
                                   static_cast<unsigned char>(content.size()),
                                   0,
                                   0};
  out.append(reinterpret_cast<const char*>(header), 8);
  out += content;
}

// A stream's content in records of at most 65535 bytes, and the empty one
// that ends it.
void Stream(std::string& out, uint8_t type, uint16_t id, const std::string& content) {
  // 70000 bytes become records of 65535 and 4465 bytes; empty content skips the loop and leaves
  // just the closing record.
  for (size_t at = 0; at < content.size(); at += 65535)
    Record(out, type, id, content.substr(at, 65535));
  Record(out, type, id, "");
}

// Below 128 a length takes one byte; from there on four, high byte first, with the top bit set as
// the mark: 300 becomes 80 00 01 2C in hex.
void Length(std::string& out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | (n >> 24));
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  }
}

// One read may return less than asked, so it loops; end of file and errors both give false. Asking
// for 0 bytes succeeds without reading, as an empty record needs.
bool ReadExactly(int fd, char* to, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string Program() { return (testsupport::BinDir() / "quillpost3-display").string(); }

}  // namespace

std::string FastCgiRecords(const Params& params, const std::string& body, uint16_t id,
                           bool keepConnection) {
  std::string out;
  // The explicit length 2 keeps the leading zero byte, at which a plain C string would end. Role 1
  // is the responder; the third byte carries the keep-open flag.
  Record(out, kBegin, id,
         std::string("\0\1", 2) + static_cast<char>(keepConnection ? 1 : 0) + std::string(5, '\0'));
  std::string pairs;
  for (const auto& [name, value] : params) {
    // Both lengths come before both texts: REQUEST_METHOD=GET is 14, 3, then REQUEST_METHODGET.
    Length(pairs, name.size());
    Length(pairs, value.size());
    pairs += name + value;
  }
  Stream(out, kParams, id, pairs);
  Stream(out, kStdin, id, body);
  return out;
}

int ConnectUnix(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the test process
    // instead of giving an error here.
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("the responder's connection broke while sending");
    at += static_cast<size_t>(n);
  }
}

FastCgiAnswer ReadAnswer(int fd, uint16_t id) {
  FastCgiAnswer answer;
  unsigned char header[8];
  while (ReadExactly(fd, reinterpret_cast<char*>(header), 8)) {
    const size_t length = (header[4] << 8) | header[5];
    // Padding is read along with the content and then cut off, so that the next read starts at a
    // header.
    std::string content(length + header[6], '\0');
    if (!ReadExactly(fd, content.data(), content.size())) break;
    content.resize(length);
    if (((header[2] << 8) | header[3]) != id) continue;
    if (header[1] == kStdout) answer.out += content;
    if (header[1] == kStderr) answer.err += content;
    // Four bytes of application status, high byte first, then the protocol status. If the
    // connection ends before this record, the output so far is returned with ended still false.
    if (header[1] == kEnd && content.size() >= 5) {
      const auto* c = reinterpret_cast<const unsigned char*>(content.data());
      answer.appStatus = (uint32_t{c[0]} << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
      answer.protocolStatus = c[4];
      answer.ended = true;
      break;
    }
  }
  return answer;
}

FastCgiAnswer FastCgiCall(const std::filesystem::path& socket, const Params& params,
                          const std::string& body) {
  const int fd = ConnectUnix(socket);
  if (fd < 0) throw std::runtime_error("no responder answers on " + socket.string());
  SendAll(fd, FastCgiRecords(params, body));
  FastCgiAnswer answer = ReadAnswer(fd);
  close(fd);
  return answer;
}

std::string CgiCall(const Params& params, const std::string& body) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : params) env.push_back(name + "=" + value);
  // These pointers reach into the strings of env, so they are taken after its last push_back,
  // which could move them.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string program = Program();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    // Were the child to keep this write end, its own standard input would never reach end of file.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execle(program.c_str(), "quillpost3-display", static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  close(in[0]);
  // The parent's copy has to go, or reading the output would wait for an end that never comes.
  close(out[1]);
  // The body fits the pipe's buffer in these tests; written before the
  // answer is read.
  for (size_t at = 0; at < body.size();) {
    const ssize_t n = write(in[1], body.data() + at, body.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(in[1]);
  std::string text = testsupport::ReadAllAndClose(out[0]);
  int status;
  waitpid(pid, &status, 0);
  return text;
}

Responder::Responder(const std::filesystem::path& socket) : socket_(socket) {
  const std::string program = Program();
  const std::string address = "unix:" + socket.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    execl(program.c_str(), "quillpost3-display", "--fastcgi", address.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int fd = ConnectUnix(socket); fd >= 0) {
      close(fd);
      return;
    }
    int status;
    // A child that ended early is reaped by this call, so its id is dropped and must not be
    // signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the responder exited at start");
    }
    std::this_thread::sleep_for(10ms);
  }
  // The destructor does not run for an object whose constructor throws, so the process is stopped
  // here.
  Stop();
  throw std::runtime_error("the responder did not start listening");
}

Responder::~Responder() { Stop(); }

int Responder::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop, and keeps kill
  // from getting 0 or -1, which address whole groups of processes.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  return status;
}

}  // namespace webtest
