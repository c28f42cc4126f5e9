// RcvMail against the peers a user would use instead, each speaking the
// same transport to one Dovecot mailbox of the same mails, with the server
// certificate checked: fetchmail and curl over STLS, getmail6 over POP3S
// (port 995, where RcvMail speaks TLS from the first byte too). Every
// contender is a child process that empties the mailbox; the mailbox is
// filled again (not timed) before each. Pairs run interleaved, peer then
// RcvMail, and each figure is the median of the pairs' ratios (RcvMail's
// time over the peer's) with min and max. Every 10th mail carries a 1 MiB
// picture.
//
//   rcvmail_bench                          the short form (50 mails, 3 rounds)
//   QUILLPOST_BENCH_FULL=1 rcvmail_bench   200 and 1,000 mails, 5 rounds
//   rcvmail_bench --receive SERVER USER PASSWORD FOLDER COUNT   (the child)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "measure.h"
#include "receive.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;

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

size_t CountFiles(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++n;
  return n;
}

void Fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

int ReceiveChild(char** argv) {
  basp21::ReceiveRequest request{argv[0], argv[1], argv[2], argv[3]};
  basp21::ReceiveResult result = basp21::Receive(request);
  if (result.saved.size() != std::strtoul(argv[4], nullptr, 10)) {
    std::fprintf(stderr, "RcvMail saved %zu: %s\n", result.saved.size(),
                 basp21::FailureText(result).c_str());
    return 1;
  }
  return 0;
}

// A contender: its command, the folder it fills, and how many files it
// leaves there per mail.
struct Peer {
  std::string name;
  std::vector<std::string> argv;
  fs::path folder;
  std::function<void()> prepare;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--receive") return ReceiveChild(argv + 2);

  const bool full = bench::FullRun();
  const std::vector<int> counts = full ? std::vector<int>{200, 1000} : std::vector<int>{50};
  const int rounds = bench::Rounds(3, 5);
  const int pictureEvery = 10;
  const size_t pictureBytes = 1u << 20;

  testsupport::DovecotOptions options;
  options.pop3sOnStandardPort = true;  // getmail6 and RcvMail speak POP3S on 995
  testsupport::Dovecot server(options);
  testsupport::TempDir work("qp-rcvmail-bench");
  fs::permissions(work.path(),
                  fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                      fs::perms::group_exec,
                  fs::perm_options::add);
  const std::string host = server.address();
  const std::string stlsPort = std::to_string(server.pop3Port());
  const std::string ca = server.caFile().string();
  const std::string user = server.user(), password = server.password();
  const std::string self = fs::canonical("/proc/self/exe").string();
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);  // RcvMail's children trust the test's authority

  std::printf(
      "RcvMail against its peers on the same transport, Dovecot on %s, every %dth mail "
      "with a %.1f MiB picture, %d paired rounds\n",
      host.c_str(), pictureEvery, pictureBytes / 1048576.0, rounds);
  bool allMet = true;
  for (int count : counts) {
    const std::vector<std::string> mails = MakeMails(count, pictureEvery, pictureBytes);
    size_t total = 0;
    for (auto& m : mails) total += m.size();
    std::printf("%d mails, %.1f MB:\n", count, total / 1e6);
    auto fill = [&] {
      server.Clear();
      for (auto& m : mails) server.Deliver(m);
    };

    // fetchmail: STLS required (a TLS protocol without "ssl"), the
    // certificate checked; its delivery agent writes one file per mail.
    const fs::path fetchDir = work / "fetchmail";
    const fs::path fetchrc = work / "fetchmailrc";
    testsupport::WriteFile(
        fetchrc,
        "poll " + host + " service " + stlsPort + " protocol POP3 user \"" + user +
            "\" password \"" + password + "\" sslproto 'tls1.2+' sslcertck sslcertfile \"" + ca +
            "\" mda \"/bin/sh -c 'cat > $(mktemp -p " + fetchDir.string() + " m.XXXXXXXX)'\"\n");
    fs::permissions(fetchrc, fs::perms::owner_read | fs::perms::owner_write);
    Peer fetchmail{"fetchmail (STLS)",
                   {"sh", "-c",
                    "HOME=\"$0\" exec fetchmail -s -N -a --nosyslog -f \"$1\" --pidfile "
                    "\"$0/fetchmail.pid\" >\"$0/fetchmail.log\" 2>&1",
                    work.path().string(), fetchrc.string()},
                   fetchDir,
                   [&] { Fresh(fetchDir); }};

    // curl: RETR of every mail, then DELE of every mail, in one run (one
    // connection), STLS required, the certificate checked.
    const fs::path curlDir = work / "curl";
    const fs::path curlrc = work / "curlrc";
    {
      const std::string base = "pop3://" + host + ":" + stlsPort + "/";
      const std::string common =
          "ssl-reqd\ncacert = \"" + ca + "\"\nuser = \"" + user + ":" + password + "\"\nsilent\n";
      std::string config = common;
      for (int i = 1; i <= count; ++i)
        config += "url = \"" + base + std::to_string(i) + "\"\noutput = \"" +
                  (curlDir / std::to_string(i)).string() + "\"\n";
      config += "next\n" + common + "request = \"DELE\"\nhead\n";
      for (int i = 1; i <= count; ++i) config += "url = \"" + base + std::to_string(i) + "\"\n";
      testsupport::WriteFile(curlrc, config);
    }
    Peer curl{"curl (STLS, RETR and DELE)", {"curl", "-K", curlrc.string()}, curlDir, [&] {
                Fresh(curlDir);
              }};

    // getmail6: POP3S, the certificate checked, its own Maildir.
    const fs::path getDir = work / "getmail";
    const fs::path getrc = work / "getmailrc";
    testsupport::WriteFile(
        getrc, "[retriever]\ntype = SimplePOP3SSLRetriever\nserver = " + server.pop3sAddress() +
                   "\nport = 995\nusername = " + user + "\npassword = " + password +
                   "\nca_certs = " + ca +
                   "\n\n[destination]\ntype = Maildir\npath = " + getDir.string() + "/\n" +
                   // It refuses to deliver as root; nobody owns its Maildir then.
                   (geteuid() == 0 ? "user = nobody\n" : "") +
                   "\n[options]\ndelete = true\nread_all = true\n"
                   "verbose = 0\nmessage_log_syslog = false\n");
    Peer getmail{"getmail6 (POP3S)",
                 {"sh", "-c", "exec getmail -q --getmaildir \"$0\" --rcfile \"$1\" >/dev/null 2>&1",
                  work.path().string(), getrc.string()},
                 getDir,
                 [&] {
                   Fresh(getDir);
                   for (const char* sub : {"cur", "new", "tmp"})
                     fs::create_directories(getDir / sub);
                   if (geteuid() == 0)
                     for (auto& p : {getDir, getDir / "cur", getDir / "new", getDir / "tmp"})
                       if (chown(p.c_str(), 65534, 65534) != 0) std::perror("chown");
                 }};

    const fs::path rcvDir = work / "rcvmail";
    auto rcvmail = [&](bool pop3s) {
      return Peer{pop3s ? "RcvMail (POP3S)" : "RcvMail (STLS)",
                  {self, "--receive", server.ServerText(pop3s), user, password, rcvDir.string(),
                   std::to_string(count)},
                  rcvDir,
                  [&] { Fresh(rcvDir); }};
    };

    struct Pair {
      Peer peer, ours;
      double goal;  // 0: no goal, shown for comparison
    } pairs[] = {
        {fetchmail, rcvmail(false), 0.25},
        {curl, rcvmail(false), 1.2},
        {getmail, rcvmail(true), 0},
    };
    for (Pair& pair : pairs) {
      bench::Paired p;
      for (int r = 0; r < rounds && p.ok; ++r) {
        for (Peer* c : {&pair.peer, &pair.ours}) {
          fill();
          c->prepare();
          bench::Run run = bench::RunChild(c->argv);
          // Every mail saved once and the mailbox empty, or the figure
          // means nothing.
          if (!run.ok || CountFiles(c->folder) != mails.size() || server.MessageCount() != 0) {
            std::fprintf(stderr, "%s: %zu files of %zu, %zu left on the server\n", c->name.c_str(),
                         CountFiles(c->folder), mails.size(), server.MessageCount());
            return 1;
          }
          (c == &pair.peer ? p.a : p.b).push_back(run);
        }
      }
      const std::string what = pair.ours.name + " / " + pair.peer.name;
      char times[96];
      std::snprintf(times, sizeof times, " [%.2f s / %.2f s]", p.SecondsB().median,
                    p.SecondsA().median);
      if (pair.goal > 0) {
        allMet &= bench::PrintGoal(what + times, p.Ratio(), pair.goal);
      } else {
        bench::Figure f = p.Ratio();
        std::printf("  %-58s %7.2fx (min %.2f, max %.2f)\n", (what + times).c_str(), f.median,
                    f.min, f.max);
      }
    }
  }
  std::printf(allMet ? "every goal met\n" : "some goal NOT met\n");
  return 0;
}
