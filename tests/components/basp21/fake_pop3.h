// A small POP3 server of the tests' own, on an address of this machine, that offers
// exactly the logins a test asks for and records every line it receives.
// Its mailbox starts with copies of one message, and more can be
// delivered; deletions take effect at QUIT, as POP3 has it. It speaks no
// TLS, so every line is what anyone between client and server would read.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct FakePop3Options {
  std::string address = "127.0.0.2";
  std::string user = "diary";
  std::string password = "s3cret-Pa55";
  bool apop = false;              // a <timestamp> in the greeting, APOP accepted
  std::vector<std::string> sasl;  // offered in CAPA: "PLAIN", "LOGIN", "CRAM-MD5"
  bool clearLogin = true;         // USER and PASS accepted
  std::string message = "From: writer@example.jp\r\nSubject: fake\r\n\r\nfake text\r\n";
  int messages = 1;         // copies of `message` in the mailbox
  bool pipelining = false;  // PIPELINING in CAPA
  bool uidl = true;         // UIDL answered (else -ERR, as old servers do)
  // The id of a message is its number, as some servers have it: once a
  // message is gone, the next one to take its number gets its id too.
  bool idsAreNumbers = false;
};

struct ReceivedLine {
  std::string text;
  int read;  // which read from the connection brought it: commands sent at
             // once arrive in one read
};

class FakePop3 {
 public:
  explicit FakePop3(FakePop3Options options);
  ~FakePop3();

  // "address<TAB>port", as RcvMail takes it.
  std::string ServerText() const;
  // Every line received, over all connections, in order.
  std::vector<std::string> Received() const;
  std::vector<ReceivedLine> ReceivedLines() const;
  // Deleted by a session that ended with QUIT.
  bool MessageTaken() const { return committed_ > 0; }
  int Remaining() const;

  // A message at the end of the mailbox, for the next session; LIST gives
  // `listedSize` as its size when set, else its true size.
  void Deliver(std::string message, std::optional<long long> listedSize = {});
  // Ends the session in progress at once, as a broken connection does:
  // what it marked for deletion stays.
  void CutSession();
  // The next QUIT commits the deletions, but its answer never comes: the
  // connection breaks first.
  void LoseNextQuitAnswer() { loseQuitAnswer_ = true; }

 private:
  struct Stored {
    std::string text;
    long long listedSize;
    int serial;  // from 1 on, for ids that are never given again
  };

  void Serve();
  void Session(int fd);

  FakePop3Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> committed_{0};
  std::atomic<int> sessionFd_{-1};
  std::atomic<bool> loseQuitAnswer_{false};
  mutable std::mutex mutex_;
  std::vector<Stored> mailbox_;
  int serials_ = 0;
  std::vector<ReceivedLine> received_;
  int reads_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
