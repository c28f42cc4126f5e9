/*
 * Plays a POP3 server on one background thread, which accepts a connection, runs its session to
 * the end and only then takes the next. Each session works on a copy of the mailbox made at its
 * start, so message numbers hold while the test delivers more; deletions are only marked, and
 * reach the shared mailbox at QUIT. The mailbox, the received lines and the read counter are
 * shared with the test's thread under one mutex, while atomics carry the signals to stop, to cut a
 * session and to withhold an answer.
 */
#include "fake_pop3.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

// The greeting shows this text and the APOP check hashes it, so both must use the same bytes,
// angle brackets included.
constexpr const char* kTimestamp = "<1896.697170952@fake.example>";

bool SendAll(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a connection closed by the client into a failed send; without it SIGPIPE
  // would end the whole test program. A partial send counts as failure too.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string Md5Hex(const std::string& text) {
  // GLib allocates the result, so it is copied and then released with g_free; the helpers below do
  // the same. The length -1 makes GLib read up to the terminating NUL.
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  std::string out(hex);
  g_free(hex);
  return out;
}

std::string HmacMd5Hex(const std::string& key, const std::string& text) {
  gchar* hex = g_compute_hmac_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(key.data()),
                                       key.size(), reinterpret_cast<const guchar*>(text.data()),
                                       text.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

std::string Base64(const std::string& bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

std::string FromBase64(const std::string& text) {
  gsize n = 0;
  guchar* b = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<char*>(b), n);
  g_free(b);
  return out;
}

// A message as RETR sends it: a line that begins with "." gets another.
std::string Stuffed(const std::string& text) {
  std::string out;
  // True at the start of the text and after each line feed: "a\r\n.b\r\n" becomes "a\r\n..b\r\n".
  // Without the second dot, a line holding a single dot would end the message early for the
  // client.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace

FakePop3::FakePop3(FakePop3Options options) : options_(std::move(options)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
  // The port in the zeroed address is 0, so the kernel picks a free one and servers in parallel
  // tests do not collide. getsockname below reads back which one it was.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 4) != 0)
    throw std::runtime_error("the fake POP3 server cannot listen on " + options_.address);
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  for (int i = 0; i < options_.messages; ++i) Deliver(options_.message);
  // Started last: the socket already listens and the mailbox is filled, so a client may connect as
  // soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

FakePop3::~FakePop3() {
  // The thread must have ended before the listener is closed, since it polls that descriptor until
  // it sees the flag.
  stop_ = true;
  thread_.join();
  close(listener_);
}

std::string FakePop3::ServerText() const { return options_.address + "\t" + std::to_string(port_); }

int FakePop3::Remaining() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(mailbox_.size());
}

void FakePop3::Deliver(std::string message, std::optional<long long> listedSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  const long long size = listedSize.value_or(static_cast<long long>(message.size()));
  // The serial grows with each delivery and is never reused, so it still identifies a message
  // after others before it are gone and the numbers have shifted.
  mailbox_.push_back({std::move(message), size, ++serials_});
}

void FakePop3::CutSession() {
  const int fd = sessionFd_;
  // Only shut down, not closed: the session's thread owns the descriptor. Its read then reports
  // the end, Session returns without passing through QUIT, and Serve closes the socket.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

std::vector<std::string> FakePop3::Received() const {
  std::vector<std::string> out;
  for (auto& l : ReceivedLines()) out.push_back(l.text);
  return out;
}

std::vector<ReceivedLine> FakePop3::ReceivedLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void FakePop3::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop look at stop_ again even when no client ever connects.
    if (poll(&p, 1, 50) != 1) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sessionFd_ = fd;
    Session(fd);
    // Reset before the close, so that a later CutSession finds -1 and does nothing.
    sessionFd_ = -1;
    close(fd);
  }
}

void FakePop3::Session(int fd) {
  std::string greeting = "+OK fake POP3 ready";
  if (options_.apop) greeting += std::string(" ") + kTimestamp;
  if (!SendAll(fd, greeting + "\r\n")) return;
  std::string in, user, challenge;
  bool authenticated = false, inCramMd5 = false;
  // The mailbox as the session began: numbers stay fixed while it lasts,
  // and marks take effect at QUIT.
  std::vector<Stored> box;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    box = mailbox_;
  }
  // One element more than there are messages, so that POP3's numbers, which begin at 1, index it
  // directly; element 0 stays unused.
  std::vector<bool> marked(box.size() + 1, false);
  auto present = [&](int n) {
    return n >= 1 && n <= static_cast<int>(box.size()) && !marked[static_cast<size_t>(n)];
  };
  auto id = [&](int n) {
    // If message 1 of two is deleted, the other is number 1 in the next session: its id is then
    // "1" in this mode, but stays "fake-2" otherwise.
    return options_.idsAreNumbers
               ? std::to_string(n)
               : "fake-" + std::to_string(box[static_cast<size_t>(n) - 1].serial);
  };
  for (;;) {
    size_t eol;
    // Reads only when no whole line is left over, so commands sent together are answered one by
    // one from the buffer. A client that stays silent for five seconds ends the session, and its
    // marks are dropped.
    while ((eol = in.find("\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stop_ || poll(&p, 1, 5000) != 1) return;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      ++reads_;
    }
    const std::string line = in.substr(0, eol);
    in.erase(0, eol + 2);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Lines that arrived together carry the same read number; a line split over several reads
      // carries that of the read that completed it.
      received_.push_back({line, reads_});
    }
    // The line after the challenge is the client's answer and not a command, so it is taken before
    // any parsing.
    if (inCramMd5) {
      inCramMd5 = false;
      std::string answer = FromBase64(line);
      // The challenge travels in Base64, but the digest is computed over its plain text, with the
      // password as key.
      authenticated = answer == options_.user + " " + HmacMd5Hex(options_.password, challenge);
      SendAll(fd, authenticated ? "+OK logged in\r\n" : "-ERR wrong\r\n");
      continue;
    }
    std::istringstream words(line);
    std::string command, argument;
    words >> command;
    for (char& c : command) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Takes the rest of the line with its inner blanks, as APOP needs for its name and digest and
    // PASS for a password that contains blanks.
    std::getline(words >> std::ws, argument);
    std::string reply;
    if (command == "CAPA") {
      reply = std::string("+OK\r\n") + (options_.uidl ? "UIDL\r\n" : "") + "USER\r\n";
      if (options_.pipelining) reply += "PIPELINING\r\n";
      if (!options_.sasl.empty()) {
        reply += "SASL";
        for (auto& m : options_.sasl) reply += " " + m;
        reply += "\r\n";
      }
      reply += ".\r\n";
    } else if (command == "QUIT") {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t n = 1; n <= box.size(); ++n) {
          if (!marked[n]) continue;
          // Matched by serial and not by position, because the test may have delivered mails or
          // this copy may be older than the mailbox.
          std::erase_if(mailbox_, [&](const Stored& m) { return m.serial == box[n - 1].serial; });
          ++committed_;
        }
      }
      // The deletions are already committed here, so a client that misses this answer cannot tell
      // that they took effect. The exchange clears the flag, so only one QUIT goes unanswered.
      if (!loseQuitAnswer_.exchange(false)) SendAll(fd, "+OK bye\r\n");
      return;
    } else if (command == "USER" && options_.clearLogin) {
      user = argument;
      reply = "+OK\r\n";
    } else if (command == "PASS" && options_.clearLogin) {
      authenticated = user == options_.user && argument == options_.password;
      reply = authenticated ? "+OK\r\n" : "-ERR wrong\r\n";
    } else if (command == "APOP" && options_.apop) {
      authenticated = argument == options_.user + " " + Md5Hex(kTimestamp + options_.password);
      reply = authenticated ? "+OK\r\n" : "-ERR wrong\r\n";
    } else if (command == "AUTH" && argument == "CRAM-MD5") {
      challenge = "<4711.1@fake.example>";
      inCramMd5 = true;
      reply = "+ " + Base64(challenge) + "\r\n";
    } else if (!authenticated) {
      reply = "-ERR not logged in\r\n";
    } else if (command == "NOOP") {
      reply = "+OK\r\n";
    } else if (command == "UIDL" && !options_.uidl) {
      reply = "-ERR no UIDL here\r\n";
    } else if (command == "UIDL" || command == "LIST") {
      reply = "+OK\r\n";
      // Numbers of marked messages are skipped, not closed up: with 1 marked out of three, the
      // list gives 2 and 3.
      for (int n = 1; n <= static_cast<int>(box.size()); ++n)
        if (present(n))
          reply += std::to_string(n) + " " +
                   (command == "UIDL" ? id(n) : std::to_string(box[n - 1].listedSize)) + "\r\n";
      reply += ".\r\n";
    } else if (command == "RETR" && present(std::atoi(argument.c_str()))) {
      const Stored& m = box[static_cast<size_t>(std::atoi(argument.c_str())) - 1];
      reply = "+OK " + std::to_string(m.listedSize) + " octets\r\n" + Stuffed(m.text) + ".\r\n";
    } else if (command == "DELE" && present(std::atoi(argument.c_str()))) {
      marked[static_cast<size_t>(std::atoi(argument.c_str()))] = true;
      reply = "+OK\r\n";
    } else {
      reply = "-ERR unknown\r\n";
    }
    if (!SendAll(fd, reply)) return;
  }
}

}  // namespace testsupport
