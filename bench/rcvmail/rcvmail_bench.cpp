// Empties one Dovecot mailbox of the same mails four ways in the same run:
// RcvMail (every file flushed before its deletion), fetchmail and getmail6
// delivering into files, and a bare curl retrieval of the same bytes over
// one connection that flushes nothing and deletes nothing (the limit).
// Prints RcvMail's time as a ratio to each.
//
//   rcvmail_bench [--mails N] [--picture-every K] [--picture-bytes B] [--repeat R]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "receive.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> MakeMails(int count, int pictureEvery, size_t pictureBytes) {
  std::mt19937 random(42);
  std::vector<std::string> mails;
  for (int i = 0; i < count; ++i) {
    std::string m = "From: writer@example.jp\r\nTo: diary@example.jp\r\nSubject: entry " +
                    std::to_string(i) +
                    "\r\nDate: Thu, 31 Oct 2013 09:16:11 +0900\r\nMessage-ID: <bench" +
                    std::to_string(i) + "@example.jp>\r\nMIME-Version: 1.0\r\n";
    std::string text;
    for (int l = 0; l < 40; ++l)
      text += "A line of the diary entry, number " + std::to_string(l) + ".\r\n";
    if (pictureEvery > 0 && i % pictureEvery == 0) {
      std::string picture(pictureBytes, '\0');
      for (auto& c : picture) c = static_cast<char>(random());
      m += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
           "text/plain\r\n\r\n" +
           text +
           "--b\r\nContent-Type: image/jpeg; name=p.jpg\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           testsupport::Base64Lines(picture) + "--b--\r\n";
    } else {
      m += "Content-Type: text/plain\r\n\r\n" + text;
    }
    mails.push_back(std::move(m));
  }
  return mails;
}

void Fill(testsupport::Dovecot& server, const std::vector<std::string>& mails) {
  server.Clear();
  for (auto& m : mails) server.Deliver(m);
}

size_t CountFiles(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++n;
  return n;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int Run(const std::string& command) {
  int r = std::system(command.c_str());
  if (r != 0) std::fprintf(stderr, "command failed (%d): %s\n", r, command.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000, pictureEvery = 20, repeat = 1;
  size_t pictureBytes = 1 << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mails")
      count = std::atoi(argv[i + 1]);
    else if (a == "--picture-every")
      pictureEvery = std::atoi(argv[i + 1]);
    else if (a == "--picture-bytes")
      pictureBytes = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--repeat")
      repeat = std::atoi(argv[i + 1]);
  }

  testsupport::DovecotOptions options;
  options.pop3sOnStandardPort = true;  // every client speaks POP3S on 995
  testsupport::Dovecot server(options);
  server.UseCaBundle();
  const std::vector<std::string> mails = MakeMails(count, pictureEvery, pictureBytes);
  size_t total = 0;
  for (auto& m : mails) total += m.size();
  std::printf("%d mails, %.1f MB, %d of them with a %.1f MB picture, POP3S to Dovecot on %s:995\n",
              count, total / 1e6, pictureEvery ? (count + pictureEvery - 1) / pictureEvery : 0,
              pictureBytes / 1e6, server.pop3sAddress().c_str());

  testsupport::TempDir work("qp-bench");
  fs::permissions(work.path(),
                  fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                      fs::perms::group_exec,
                  fs::perm_options::add);
  const std::string host = server.pop3sAddress();
  const std::string ca = server.caFile().string();
  const std::string user = server.user(), password = server.password();

  // fetchmail: its MDA writes one file per message.
  const fs::path fetchDir = work / "fetchmail";
  const fs::path fetchrc = work / "fetchmailrc";
  testsupport::WriteFile(fetchrc, "poll " + host + " service 995 protocol POP3 user \"" + user +
                                      "\" password \"" + password +
                                      "\" ssl sslcertck sslcertfile \"" + ca +
                                      "\" mda \"/bin/sh -c 'cat > $(mktemp -p " +
                                      fetchDir.string() + " m.XXXXXXXX)'\"\n");
  fs::permissions(fetchrc, fs::perms::owner_read | fs::perms::owner_write);

  // getmail6: its own Maildir destination.
  const fs::path getDir = work / "getmail";
  const fs::path getrc = work / "getmailrc";
  testsupport::WriteFile(
      getrc, "[retriever]\ntype = SimplePOP3SSLRetriever\nserver = " + host +
                 "\nport = 995\nusername = " + user + "\npassword = " + password + "\nca_certs = " +
                 ca + "\n\n[destination]\ntype = Maildir\npath = " + getDir.string() + "/\n" +
                 // It refuses to deliver as root; nobody owns its Maildir then.
                 (geteuid() == 0 ? "user = nobody\n" : "") +
                 "\n[options]\ndelete = true\nread_all = true\n"
                 "verbose = 0\nmessage_log_syslog = false\n");

  std::vector<double> rcv, fetch, get, bare;
  for (int r = 0; r < repeat; ++r) {
    // RcvMail, in-process as the program calls it.
    {
      Fill(server, mails);
      const fs::path dir = work / ("rcvmail" + std::to_string(r));
      fs::create_directories(dir);
      basp21::ReceiveRequest request{server.ServerText(true), user, password, dir};
      auto a = Clock::now();
      basp21::ReceiveResult result = basp21::Receive(request);
      auto b = Clock::now();
      if (result.saved.size() != mails.size() || server.MessageCount() != 0) {
        std::fprintf(stderr, "RcvMail saved %zu of %zu: %s\n", result.saved.size(), mails.size(),
                     basp21::FailureText(result).c_str());
        return 1;
      }
      rcv.push_back(Seconds(a, b));
    }
    {
      Fill(server, mails);
      fs::remove_all(fetchDir);
      fs::create_directories(fetchDir);
      auto a = Clock::now();
      Run("HOME=" + work.path().string() + " fetchmail -s -N -a --nosyslog -f '" +
          fetchrc.string() + "' --pidfile '" + (work / "fetchmail.pid").string() + "' >'" +
          (work / "fetchmail.log").string() + "' 2>&1");
      auto b = Clock::now();
      if (CountFiles(fetchDir) != mails.size() || server.MessageCount() != 0) {
        std::fprintf(stderr, "fetchmail delivered %zu of %zu:\n%s\n", CountFiles(fetchDir),
                     mails.size(), testsupport::ReadFile(work / "fetchmail.log").c_str());
        return 1;
      }
      fetch.push_back(Seconds(a, b));
    }
    {
      Fill(server, mails);
      fs::remove_all(getDir);
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(getDir / sub);
      if (geteuid() == 0)
        for (auto& p : {getDir, getDir / "cur", getDir / "new", getDir / "tmp"})
          if (chown(p.c_str(), 65534, 65534) != 0) return 1;
      auto a = Clock::now();
      Run("getmail -q --getmaildir '" + work.path().string() + "' --rcfile '" + getrc.string() +
          "' >'" + (work / "getmail.log").string() + "' 2>&1");
      auto b = Clock::now();
      if (CountFiles(getDir) != mails.size() || server.MessageCount() != 0) {
        std::fprintf(stderr, "getmail delivered %zu of %zu:\n%s\n", CountFiles(getDir),
                     mails.size(), testsupport::ReadFile(work / "getmail.log").c_str());
        return 1;
      }
      get.push_back(Seconds(a, b));
    }
    {
      // The same bytes over one connection, written without any flush,
      // nothing deleted: what the network and the server cost at the least.
      Fill(server, mails);
      const fs::path dir = work / ("curl" + std::to_string(r));
      fs::create_directories(dir);
      auto a = Clock::now();
      Run("curl -s --cacert '" + ca + "' -u '" + user + ":" + password + "' 'pop3s://" + host +
          ":995/[1-" + std::to_string(count) + "]' -o '" + dir.string() + "/#1'");
      auto b = Clock::now();
      if (CountFiles(dir) != mails.size()) {
        std::fprintf(stderr, "curl fetched %zu of %zu\n", CountFiles(dir), mails.size());
        return 1;
      }
      bare.push_back(Seconds(a, b));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double tr = median(rcv), tf = median(fetch), tg = median(get), tb = median(bare);
  std::printf("RcvMail / fetchmail  = %.3f  (goal <= 0.25)\n", tr / tf);
  std::printf("RcvMail / getmail6   = %.3f  (goal <= 0.25)\n", tr / tg);
  std::printf("RcvMail / bare curl  = %.3f  (goal <= 2)\n", tr / tb);
  std::printf("(medians of %d run%s)\n", repeat, repeat == 1 ? "" : "s");
  return 0;
}
