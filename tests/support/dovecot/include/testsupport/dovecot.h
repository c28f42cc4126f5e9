// Dovecot as a test's POP3 server. Everything it needs (configuration,
// certificate, user database, Maildir, logs, runtime folder) lives in a
// temporary folder; it listens on free ports of one loopback address only,
// POP3 with STLS and POP3S, and is stopped by its process id.
//
//   testsupport::Dovecot server;            // started, ready for logins
//   server.Deliver("Subject: hi\r\n\r\nbody\r\n");
//   RcvMail(server.ServerText(), server.user(), server.password(), ...)
//
// Clients check the server's certificate against caFile(): set
// CURL_CA_BUNDLE to it (UseCaBundle()) for the mail component to trust it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/prefix.h"

namespace testsupport {

struct DovecotOptions {
  // 127.0.0.1 connecting to 127.0.0.1 counts as secured for Dovecot, which
  // then allows plain logins; a test of refused plain logins uses 127.0.0.2.
  std::string address = "127.0.0.1";
  bool tls = true;  // offer STLS and a POP3S port
  // The login mechanisms offered; the plain-text ones (PLAIN, LOGIN) only
  // on a connection that Dovecot counts as secured.
  std::string mechanisms = "plain login cram-md5";
  // POP3S on the standard port 995 (the mail component speaks TLS from the
  // first byte only there), on 127.0.0.1 or else 127.0.0.2; fixtures of
  // parallel test programs take turns through a lock file per address.
  // Otherwise POP3S listens on a free port of `address`.
  bool pop3sOnStandardPort = false;
  std::string user = "diary";
  std::string password = "s3cret-pass";
};

class Dovecot {
 public:
  explicit Dovecot(DovecotOptions options = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Starts the server (same folders and ports each time) and waits until it
  // accepts connections. Raises std::runtime_error with the log on failure.
  void Start();
  // SIGTERM, then waits until the process and all its children are gone
  // (SIGKILL for what is left after a second and a half).
  void Stop();
  // SIGKILL to the whole server at once: every open session is cut without
  // QUIT. Waits until every process is gone.
  void Kill();
  bool running() const { return pid_ > 0; }

  const std::string& address() const { return options_.address; }
  int pop3Port() const { return pop3Port_; }
  int pop3sPort() const { return pop3sPort_; }
  const std::string& pop3sAddress() const { return pop3sAddress_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // "address<TAB>port", the server argument of RcvMail (POP3S: its own
  // address and port).
  std::string ServerText(bool pop3s = false) const;

  std::filesystem::path caFile() const { return dir_ / "cert.pem"; }
  std::filesystem::path logFile() const { return dir_ / "dovecot.log"; }
  std::filesystem::path maildir() const { return dir_ / "mail" / options_.user; }
  std::string Log() const;
  // The log from byte `from` on, once it holds `needle` `times` times
  // (Dovecot writes its log a little later than it acts); what there is
  // after five seconds otherwise.
  std::string WaitForLog(size_t from, const std::string& needle, size_t times = 1) const;

  // Sets CURL_CA_BUNDLE to caFile() for this process.
  void UseCaBundle() const;

  // Puts one message into the mailbox, as a delivery agent would.
  void Deliver(std::string_view bytes);
  // The messages still in the mailbox (new/ and cur/), their bytes sorted.
  std::vector<std::string> Messages() const;
  size_t MessageCount() const;
  // Empties the mailbox (for the next case of a shared server).
  void Clear();

 private:
  void WriteConfig();
  void TakeStandardPort();
  void WaitGone(std::chrono::milliseconds grace);

  DovecotOptions options_;
  TempDir dir_;
  int pop3Port_ = 0;
  int pop3sPort_ = 0;
  std::string pop3sAddress_;
  int portLock_ = -1;
  pid_t pid_ = -1;
  unsigned delivered_ = 0;
};

}  // namespace testsupport
