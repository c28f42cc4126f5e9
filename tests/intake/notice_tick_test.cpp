// The notice of readers' replies on the program's timer: a mail server that
// takes the connection and never answers holds neither the tick nor the
// window, and the end of the program gives the notice up at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "comments/rules.h"
#include "comments/writer.h"
#include "intake_fixture.h"

namespace intake_test {
namespace {

// A listening socket on 127.0.0.1 whose connections the kernel completes
// and nobody answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  int port() const { return port_; }
  // Takes the connection that came, waiting up to `ms`; false for none.
  bool Accept(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  // True while the client keeps the connection open.
  bool PeerOpen() {
    char c;
    const ssize_t n = recv(peer_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Waits up to `ms` for the client to close.
  bool PeerClosed(int ms) {
    pollfd p{peer_, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && !PeerOpen();
  }

 private:
  int fd_ = -1, peer_ = -1, port_ = 0;
};

class NoticeTickTest : public Site {};

TEST_F(NoticeTickTest, AServerThatNeverAnswersHoldsNeitherTheTickNorTheEnd) {
  SilentServer server;
  const std::string comments = (root_ / "site" / "comments.xml").string();
  comments::NewReply r;
  r.reply.mailId = "1@example.jp";
  r.reply.time = comments::JapanTime(std::time(nullptr));
  r.reply.name = "読者";
  r.reply.text = "こんにちは";
  comments::AppendReply(comments, r, std::time(nullptr));
  Setting("SaveCommnetXMLFile", comments);
  Setting("AlertMailAddress", "writer@example.jp");
  Setting("AlertMailAddressSMTPServer", "127.0.0.1:" + std::to_string(server.port()));
  Setting("AlertMailInterval", "1");
  Setting("POP3Interval", "5");
  StartProgram();

  testing::internal::CaptureStderr();
  program_->TimerTick();
  EXPECT_EQ(form_->LabelCaption(8), "1");
  // The tick is back while the notice still waits for the server's
  // greeting: the connection it opened is open.
  ASSERT_TRUE(server.Accept(20000)) << "the notice never connected";
  EXPECT_TRUE(server.PeerOpen()) << "the tick waited for the notice to give up";
  program_->TimerTick();  // a tick while it waits asks for no second one
  EXPECT_EQ(form_->LabelCaption(8), "2");

  // The end gives the notice up: the connection goes at once, not after
  // the mail's own time limit, and the replies wait for the next run.
  program_.reset();
  EXPECT_TRUE(server.PeerClosed(10000));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("notice mail not sent"), std::string::npos) << err;
  EXPECT_NE(err.find("wait for the next try"), std::string::npos) << err;
}

}  // namespace
}  // namespace intake_test
