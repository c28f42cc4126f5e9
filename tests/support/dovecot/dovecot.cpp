/*
 * Runs a real Dovecot process for a test out of one temporary folder. The constructor settles
 * ports, certificate, Maildir and configuration in that order, because later steps use the results
 * of earlier ones, and then starts the server; the destructor stops it. Starting and stopping
 * share pid_, which is above zero while a server is tracked and also names its process group, so
 * that signals and waits reach the children too. Mail is put in, read back and removed directly in
 * the Maildir, without a POP3 session.
 */
#include "testsupport/dovecot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testsupport/net.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dovecot refuses to serve mail as root; "nobody" owns the mailbox.
constexpr uid_t kMailUid = 65534;
constexpr gid_t kMailGid = 65534;

// Only root can give files away, and only root's files need it, so for other accounts this does
// nothing.
void OwnByMailUser(const fs::path& p) {
  if (geteuid() == 0 && chown(p.c_str(), kMailUid, kMailGid) != 0)
    throw std::runtime_error("cannot chown " + p.string());
}

}  // namespace

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)), dir_("qp-dovecot") {
  // Orphaned server processes come back to this process to be reaped, so
  // that "gone" really means gone, also where PID 1 reaps nothing.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The server's users must reach the mailbox below the 0700 temp folder.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // Chosen once and kept, so that a later Start() listens on the same port. FreePort() reserves
  // nothing: the port is merely unused until Dovecot binds it.
  pop3Port_ = FreePort(options_.address);
  pop3sAddress_ = options_.address;
  if (options_.pop3sOnStandardPort)
    TakeStandardPort();
  else
    pop3sPort_ = FreePort(options_.address);
  auto r = RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=" +
      options_.address + " -addext subjectAltName=IP:" + options_.address + ",IP:" + pop3sAddress_ +
      // Some clients (fetchmail) match a host only against DNS entries.
      ",DNS:localhost,DNS:" + options_.address + ",DNS:" + pop3sAddress_ + " -keyout '" +
      (dir_ / "key.pem").string() + "' -out '" + caFile().string() + "' 2>&1");
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.out);
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "mail");
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir() / sub);
  // Chown does not descend, so each level is handed over by itself.
  for (auto& p : {dir_ / "home", dir_ / "mail", maildir(), maildir() / "cur", maildir() / "new",
                  maildir() / "tmp"})
    OwnByMailUser(p);
  WriteConfig();
  Start();
}

Dovecot::~Dovecot() {
  try {
    Stop();
  } catch (...) {
  }
  // Closed only after the server is gone: this releases the lock, and the next holder expects to
  // bind port 995 at once.
  if (portLock_ >= 0) close(portLock_);
}

void Dovecot::TakeStandardPort() {
  pop3sPort_ = 995;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
      std::string lock = (fs::temp_directory_path() / "qp-dovecot-995-").string() + address;
      // A flock belongs to the open file, so a descriptor inherited by Dovecot would keep the lock
      // after this process closes its own; O_CLOEXEC prevents that.
      int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Held: no other fixture uses this address's port 995 until we close it.
        portLock_ = fd;
        pop3sAddress_ = address;
        return;
      }
      close(fd);
    }
    // Checked after both addresses were tried, so at least one full round takes place.
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("port 995 stays taken on 127.0.0.1 and 127.0.0.2");
    std::this_thread::sleep_for(100ms);
  }
}

void Dovecot::WriteConfig() {
  const std::string d = dir_.path().string();
  // One passwd-file line, such as "diary:{PLAIN}...:65534:65534::<folder>/home::". It serves both
  // passdb and userdb; the empty field before the home folder is the unused comment field.
  std::string users = options_.user + ":{PLAIN}" + options_.password + ":" +
                      std::to_string(kMailUid) + ":" + std::to_string(kMailGid) + "::" + d +
                      "/home::\n";
  WriteFile(dir_ / "users", users);
  std::string c;
  c += "base_dir = " + d + "/run\n";
  c += "state_dir = " + d + "/state\n";
  c += "log_path = " + d + "/dovecot.log\n";
  c += "protocols = pop3\n";
  c += "listen = " + options_.address + "\n";
  c += "default_login_user = dovenull\n";
  c += "default_internal_user = dovecot\n";
  // The mailbox's uid 65534 must lie in the valid range; 0 as the last uid means no upper limit.
  c += "first_valid_uid = 1000\n";
  c += "last_valid_uid = 0\n";
  c += "disable_plaintext_auth = yes\n";
  c += "auth_mechanisms = " + options_.mechanisms + "\n";
  c += "auth_failure_delay = 0\n";
  c += "auth_verbose = yes\n";
  // %u is the login name, so this is the folder that maildir() gives.
  c += "mail_location = maildir:" + d + "/mail/%u\n";
  // UID, then UIDVALIDITY, each as eight hex digits: UID 10 starts the identifier with 0000000A.
  c += "pop3_uidl_format = %08Xu%08Xv\n";
  c += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/users\n}\n";
  c += "userdb {\n  driver = passwd-file\n  args = " + d + "/users\n}\n";
  if (options_.tls) {
    c += "ssl = yes\n";
    // The "<" makes Dovecot take the file's content as the value, not its path.
    c += "ssl_cert = <" + caFile().string() + "\n";
    c += "ssl_key = <" + (dir_ / "key.pem").string() + "\n";
  } else {
    c += "ssl = no\n";
  }
  c += "service pop3-login {\n";
  c += "  inet_listener pop3 {\n    address = " + options_.address +
       "\n    port = " + std::to_string(pop3Port_) + "\n  }\n";
  // Without TLS the port is 0, which switches this listener off.
  c += "  inet_listener pop3s {\n    address = " + pop3sAddress_ +
       "\n    port = " + (options_.tls ? std::to_string(pop3sPort_) : std::string("0")) +
       "\n    ssl = " + (options_.tls ? "yes" : "no") + "\n  }\n";
  c += "}\n";
  // Nothing else of a system installation is used.
  c += "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
       "  inet_listener imaps {\n    port = 0\n  }\n}\n";
  WriteFile(dir_ / "dovecot.conf", c);
}

void Dovecot::Start() {
  if (pid_ > 0) return;
  const std::string conf = (dir_ / "dovecot.conf").string();
  const std::string out = (dir_ / "stdout.log").string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // -F keeps the master in the foreground, so the forked id remains the server's. execlp returns
    // only on failure, and _exit then skips the exit handlers copied from the test.
    execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first; kill(-pid_) depends on
  // it.
  setpgid(pid, pid);
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped: the id must be forgotten before the throw, or a later Stop() could signal
      // an unrelated process.
      pid_ = -1;
      throw std::runtime_error("dovecot exited at start:\n" + ReadFile(out) + Log());
    }
    if (Accepts(options_.address, pop3Port_) &&
        (!options_.tls || Accepts(pop3sAddress_, pop3sPort_)))
      return;
    std::this_thread::sleep_for(20ms);
  }
  // When the constructor called Start(), the throw below means that no destructor will run, so the
  // server has to be ended here.
  Kill();
  throw std::runtime_error("dovecot did not start listening:\n" + Log());
}

void Dovecot::WaitGone(std::chrono::milliseconds grace) {
  // Every process of the server's group, the master included, must be
  // reaped before the ports and folders are used again. A test server has
  // nothing to save: past the grace time it is killed outright.
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status;
    pid_t r = waitpid(-pid_, &status, WNOHANG);
    // ECHILD says only that this process has no child in the group; a grandchild may still live
    // under another parent. Signal 0 sends nothing and fails once the group is empty, so both
    // tests together end the wait.
    if (r < 0 && errno == ECHILD && kill(-pid_, 0) != 0) break;
    if (r == 0 && std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      // A new deadline keeps SIGKILL from being sent again on every 10 ms round.
      deadline = std::chrono::steady_clock::now() + 20s;
    }
    if (r <= 0) std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void Dovecot::Stop() {
  if (pid_ <= 0) return;
  // Only the master gets SIGTERM and shuts its children down itself; WaitGone() deals with those
  // that linger.
  kill(pid_, SIGTERM);
  WaitGone(1500ms);
}

void Dovecot::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  WaitGone(20s);
}

std::string Dovecot::ServerText(bool pop3s) const {
  return pop3s ? pop3sAddress_ + "\t" + std::to_string(pop3sPort_)
               : options_.address + "\t" + std::to_string(pop3Port_);
}

std::string Dovecot::Log() const {
  std::error_code ec;
  return fs::exists(logFile(), ec) ? ReadFile(logFile()) : std::string();
}

std::string Dovecot::WaitForLog(size_t from, const std::string& needle, size_t times) const {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::string log = Log();
    // An offset past the end gives an empty text, where substr alone would throw.
    log = from < log.size() ? log.substr(from) : std::string();
    size_t n = 0;
    // Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be
    // empty, since the search advances by its length.
    for (size_t p = 0; (p = log.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    if (n >= times || std::chrono::steady_clock::now() > deadline) return log;
    std::this_thread::sleep_for(20ms);
  }
}

void Dovecot::UseCaBundle() const { setenv("CURL_CA_BUNDLE", caFile().c_str(), 1); }

void Dovecot::Deliver(std::string_view bytes) {
  // Dovecot numbers new mail in the order of the file names: the counter
  // is zero-padded, so that Q10 never comes before Q9.
  char count[16];
  std::snprintf(count, sizeof count, "%08u", ++delivered_);
  std::string name = std::to_string(std::time(nullptr)) + ".P" + std::to_string(getpid()) + "Q" +
                     count + ".qp-test";
  // The file is written and handed over in tmp/ first; the rename then shows it in new/ in one
  // step, so the server never sees half a message or one it cannot read.
  fs::path tmp = maildir() / "tmp" / name;
  WriteFile(tmp, bytes);
  OwnByMailUser(tmp);
  fs::rename(tmp, maildir() / "new" / name);
}

std::vector<std::string> Dovecot::Messages() const {
  std::vector<std::string> out;
  for (const char* sub : {"new", "cur"})
    for (auto& e : fs::directory_iterator(maildir() / sub))
      if (e.is_regular_file()) out.push_back(ReadFile(e.path()));
  // Directory order is unspecified; sorting by content makes results comparable, but it is not the
  // order of delivery.
  std::sort(out.begin(), out.end());
  return out;
}

size_t Dovecot::MessageCount() const {
  size_t n = 0;
  for (const char* sub : {"new", "cur"})
    for (auto& e : fs::directory_iterator(maildir() / sub))
      if (e.is_regular_file()) ++n;
  return n;
}

// delivered_ keeps counting, so later file names do not repeat earlier ones.
void Dovecot::Clear() {
  for (const char* sub : {"new", "cur"})
    for (auto& e : fs::directory_iterator(maildir() / sub)) fs::remove(e.path());
}

}  // namespace testsupport
