// The pass a timer tick runs, measured from its start to its feed, through
// the program's own code in a child process (the Load event, then one mail
// check), against the outside references of the same run:
//
// - 100 mails waiting in the mail folder, every 10th with a 1 MiB picture,
//   against `cp` + `sync` of the diary (goal <= 3x up to 100,000 entries,
//   <= 2x at 1,000,000), and the slope of both over the diary's size, a
//   least-squares fit of their medians over the sizes (goal: the pass's
//   slope per MiB within 1.2x cp's);
// - the same 100 mails still on the POP3 server (Dovecot on loopback, STLS
//   with the certificate checked), against the same reference (goal <= 5x);
// - the first pass after another writer changed the diary (the web pages
//   edit it), against `xmllint --stream --noout` of the diary (goal <= 3x),
//   with its peak memory against the diary's size (goal <= 2x);
// - at the first size, the fixed cost: a pass with an empty mailbox
//   against curl doing one STLS login and LIST on the same Dovecot (goal
//   <= 2x), broken down into the start-up alone (the Load event, no pass),
//   the logins the pass makes (Dovecot's log) and the flushes it asks for
//   (fsync and its kin, counted under strace where it is installed).
//
// The mails on the server and the edited diary are measured up to 100,000
// entries; at 1,000,000 the diary is 900 MB and the mails waiting tell the
// cost that grows with it.
//
// Every figure is the median of paired, interleaved rounds (reference,
// pass, reference, pass ...) with min and max. The feed lists the newest
// 16 entries (RSSListMax 15); feed_bench measures the feed on its own.
//
//   intake_bench     1,000 and 10,000 entries, 3 rounds (ctest runs this)
//   QUILLPOST_BENCH_FULL=1 intake_bench    1,000, 100,000 and 1,000,000 entries, 5 rounds
//   QUILLPOST_BENCH_ENTRIES=n intake_bench one size only (for a profile, with
//   QUILLPOST_BENCH_WRAP="perf record -g -o pass.data --" around each pass)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diary/identity.h"
#include "diary/month_index.h"
#include "diary_store.h"
#include "filesystem/fso.h"
#include "intake/program.h"
#include "mail_folder.h"
#include "measure.h"
#include "registry/shell.h"
#include "scan.h"
#include "settings/memory_form.h"
#include "state_files.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"
#include "testsupport/program.h"
#include "xml/text.h"

namespace fs = std::filesystem;
using automation::Variant;

namespace {

constexpr int kMails = 100;

// The child: the program's start-up and one pass, as a timer tick runs it.
// Fails when the pass reports a failure.
int RunPass() {
  return testsupport::RunAfterLoad([](settings::MemoryForm& form, intake::Program& program) {
    program.CheckMail();
    const std::string shown = form.LabelCaption(16);
    if (shown.find("エラー") != std::string::npos) {
      std::cerr << shown << std::endl;
      return 1;
    }
    return 0;
  });
}

// The child: the start-up alone, without a pass.
int RunStartup() {
  return testsupport::RunAfterLoad([](settings::MemoryForm&, intake::Program&) { return 0; });
}

// The least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(x.size()), my /= static_cast<double>(y.size());
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

// How often `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what);

// The flushes a command asks for, counted under strace: how many, and the
// seconds they took (as strace saw them). Nothing without strace.
struct Flushes {
  int count = 0;
  double seconds = 0;
};
std::optional<Flushes> FlushesOf(std::vector<std::string> argv, const fs::path& trace) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) return std::nullopt;
  argv.insert(argv.begin(), {"strace", "-f", "-qq", "-T", "-o", trace.string(), "-e",
                             "trace=fsync,fdatasync,syncfs,sync_file_range,msync"});
  if (!bench::RunChild(argv).ok) return std::nullopt;
  Flushes f;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // Only the calls traced stand here; one that another thread interrupted
    // comes in two lines, and its end has the time.
    if (line.find("<unfinished") != std::string::npos) continue;
    const size_t open = line.rfind('<'), close = line.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ++f.count;
    f.seconds += std::atof(line.substr(open + 1, close - open - 1).c_str());
  }
  return f;
}

void Setting(const std::string& name, const std::string& value) {
  registry::RegWrite("HKLM\\Software\\Quillpost3\\" + name, Variant(value), "REG_SZ");
}

// An entry as mail gives it, about 900 bytes in Shift_JIS.
std::string EntryText(int n) {
  return "<MailMessage><M_Return-Path>&lt;writer@example.com&gt;</M_Return-Path>"
         "<M_From>Writer &lt;writer@example.com&gt;</M_From><M_To>diary@example.com</M_To>"
         "<M_Subject>日記 第" +
         std::to_string(n) +
         "回 桜が満開でした</M_Subject>"
         "<M_Date>2008/10/10 21:05:33</M_Date><M_Message-ID>&lt;m" +
         std::to_string(n) +
         "@example.com&gt;</M_Message-ID><M_MIME-Version>1.0</M_MIME-Version>"
         "<M_Content-Type>text/plain; charset=ISO-2022-JP</M_Content-Type>"
         "<M_body>今日は朝から晴れて、公園の桜が満開でした。&#13;\n写真を何枚か撮ったので"
         "送ります。夕方は少し冷えました。&#13;\n明日も晴れるといいのですが。</M_body>"
         "<RcvTime>2008/10/10 21:06:00</RcvTime><MailID>" +
         std::to_string(n) + "</MailID></MailMessage>";
}

void MakeDiary(const fs::path& file, int entries, const char* between) {
  std::string text = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument>";
  for (int i = 1; i <= entries; ++i) text += between + EntryText(i);
  text += "</xmldocument>\n";
  filesystem::WriteFileAtomically(file, xml::EncodeDocument(text, "Shift_JIS"));
}

// A picture of 1 MiB that does not compress.
const std::string& Picture() {
  static const std::string picture = [] {
    std::string bytes(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return testsupport::Base64Lines(bytes);
  }();
  return picture;
}

std::string Mail(int n) {
  std::string m =
      "From: Writer <writer@example.com>\r\nTo: diary@example.com\r\n"
      "Subject: =?UTF-8?B?5pel6KiY?= " +
      std::to_string(n) + "\r\nDate: Fri, 10 Oct 2008 21:05:33 +0900\r\nMessage-ID: <b" +
      std::to_string(n) + "@example.com>\r\nMIME-Version: 1.0\r\n";
  const std::string body = "今日は朝から晴れて、公園の桜が満開でした。\r\n\r\n写真を送ります。\r\n";
  if (n % 10 != 0)
    return m +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           body;
  return m +
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body +
         "\r\n--b\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"photo.jpg\"\r\n\r\n" +
         Picture() + "--b--\r\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

void Clear(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--pass") == 0) return RunPass();
  if (argc > 1 && std::strcmp(argv[1], "--startup") == 0) return RunStartup();
  bench::StartLauncher();
  const std::string self = fs::canonical("/proc/self/exe").string();
  const bool full = bench::FullRun();
  std::vector<int> sizes =
      full ? std::vector<int>{1000, 100000, 1000000} : std::vector<int>{1000, 10000};
  if (const char* one = std::getenv("QUILLPOST_BENCH_ENTRIES")) sizes = {std::atoi(one)};
  const int rounds = bench::Rounds(3, 5);

  testsupport::TempPrefix prefix;
  testsupport::TempDataHome dataHome;
  for (const char* lib :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"})
    if (!testsupport::RegisterServer(lib)) {
      std::cerr << "cannot register " << lib << std::endl;
      return 1;
    }
  testsupport::Dovecot server;
  server.UseCaBundle();

  testsupport::TempDir root("qp-bench");
  const fs::path mail = root / "mail", unpack = root / "unpack", pictures = root / "pictures";
  for (const auto& d : {mail, unpack, pictures}) fs::create_directories(d);
  const fs::path diary = root / "diary.xml", copy = root / "copy.xml", feed = root / "rss.xml";
  Setting("POP3ServerHost", server.address());
  Setting("POP3ServerPort", std::to_string(server.pop3Port()));
  Setting("POP3ServerUserName", server.user());
  Setting("POP3ServerPassword", server.password());
  Setting("POP3ServerPasswordFlg", "0");
  Setting("BASP21TempDir", mail.string());
  Setting("BASP21AttachFileTempDir", unpack.string());
  Setting("AttachFileDir", pictures.string());
  Setting("SaveXMLFile", diary.string());
  Setting("RSSSavePath", feed.string());
  Setting("WebURL", "http://diary.example.jp/view.asp");
  Setting("thisisTitle", "花見日記");
  Setting("RSSListMax", "15");
  Setting("preHeaderName", "M_");
  Setting("POP3Interval", "1");

  std::printf(
      "The pass a timer tick runs (start-up, receive, conversion, diary, feed) with %d "
      "mails, every 10th with a 1 MiB picture; median of %d paired rounds; the goals are set "
      "for a diary of 100,000 entries\n",
      kMails, rounds);
  bool allMet = true, failed = false;
  // The reference of the fixed cost: curl's STLS login (the certificate
  // checked) and LIST on the same server, its secret in a file.
  const fs::path curlrc = root / "curlrc";
  filesystem::WriteFileAtomically(
      curlrc, "ssl-reqd\ncacert = \"" + server.caFile().string() + "\"\nuser = \"" + server.user() +
                  ":" + server.password() + "\"\nsilent\nurl = \"pop3://" + server.address() + ":" +
                  std::to_string(server.pop3Port()) + "/\"\noutput = \"/dev/null\"\n");
  const std::vector<std::string> curlLogin = {"curl", "-K", curlrc.string()};
  bool fixedCost = true;
  std::vector<double> sizesMiB, copySeconds, passSeconds;
  int next = 1;
  for (int entries : sizes) {
    // The diary in the state a running installation keeps it in: its last
    // batch written by the program itself.
    MakeDiary(diary, entries, "");
    Setting("AttachFileID", std::to_string(entries + 1));
    server.Deliver(Mail(next++));
    if (!bench::RunChild({self, "--pass"}).ok) {
      std::cerr << "the first pass failed" << std::endl;
      return 1;
    }
    const std::string own = filesystem::ReadWholeFile(diary);
    const std::string ownState = filesystem::ReadWholeFile(intake::DiaryStateFile());
    // Where the feed's last reading of the diary stopped, and the month
    // index, as that pass left them.
    const fs::path feedScan = intake::FeedCheckpointFile();
    std::optional<diary::ScanCheckpoint> ownFeedScan;
    if (fs::exists(feedScan))
      ownFeedScan = diary::ParseCheckpoint(filesystem::ReadWholeFile(feedScan), diary.string());
    const std::optional<diary::MonthIndex> ownIndex =
        diary::ReadMonthIndex(intake::MonthIndexFile());
    const std::string counter = std::to_string(entries + 3);
    // The mails on the server and the edited diary up to 100,000 entries.
    const bool everyCase = entries <= 100000;
    // The same entries as another writer leaves them: one per line.
    std::string foreign;
    if (everyCase) {
      MakeDiary(root / "foreign.xml", entries + 1, "\n");
      foreign = filesystem::ReadWholeFile(root / "foreign.xml");
    }
    const double mib = static_cast<double>(own.size()) / 1048576.0;

    // The diary put back is another file, with its own stamp: as the
    // program's own it gets a state that names it, as another writer's the
    // state of the first pass, which names a file that is gone.
    // The same goes for the feed's checkpoint and the month index, which
    // name the diary by its stamp too.
    auto reset = [&](const std::string& bytes, bool asOwn) {
      filesystem::WriteFileAtomically(diary, bytes);
      const std::optional<diary::FileStamp> now = diary::StampOf(diary);
      std::optional<intake::DiaryState> state = intake::ParseDiaryState(ownState);
      if (asOwn && state && state->stamp) state->stamp = now;
      filesystem::WriteFileAtomically(intake::DiaryStateFile(),
                                      state ? intake::FormatDiaryState(*state) : ownState);
      fs::remove(feedScan);
      if (ownFeedScan) {
        diary::ScanCheckpoint checkpoint = *ownFeedScan;
        if (asOwn && checkpoint.stamp) checkpoint.stamp = now;
        filesystem::WriteFileAtomically(feedScan,
                                        diary::FormatCheckpoint(diary.string(), checkpoint));
      }
      fs::remove(intake::MonthIndexFile());
      if (ownIndex) {
        diary::MonthIndex index = *ownIndex;
        if (asOwn && now) index.stamp = *now;
        filesystem::WriteFileAtomically(intake::MonthIndexFile(), diary::FormatMonthIndex(index));
      }
      Setting("AttachFileID", counter);
      Clear(pictures);
      Clear(unpack);
      fs::remove(feed);
    };
    // The mails wait in the folder as the receiver's own, as RcvMail leaves them.
    auto waiting = [&] {
      reset(own, true);
      std::vector<std::string> paths;
      for (int i = 0; i < kMails; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06d.eml", next);
        filesystem::WriteFileAtomically(mail / name, Mail(next++));
        paths.push_back((mail / name).string());
      }
      intake::RecordReceived(paths);
    };
    auto onServer = [&] {
      reset(own, true);
      for (int i = 0; i < kMails; ++i) server.Deliver(Mail(next++));
    };
    auto edited = [&] {
      reset(foreign, false);
      for (int i = 0; i < kMails; ++i) server.Deliver(Mail(next++));
    };
    auto check = [&](const char* what) {
      const std::string after = filesystem::ReadWholeFile(diary);
      const size_t want = static_cast<size_t>(entries) + 1 + kMails;
      if (Count(after, "<MailMessage>") != want || !fs::exists(feed) ||
          std::distance(fs::directory_iterator(pictures), fs::directory_iterator()) !=
              kMails / 10) {
        std::fprintf(stderr, "%d entries, %s: the pass did not record every mail\n", entries, what);
        failed = true;
      }
    };

    std::printf("%d entries, diary %.1f MiB\n", entries, mib);
    // QUILLPOST_BENCH_WRAP runs each pass under another command, such as
    // "perf record -g -o /tmp/pass.data --", to see where its time goes.
    bench::Contender pass{nullptr, {self, "--pass"}};
    if (const char* wrap = std::getenv("QUILLPOST_BENCH_WRAP")) {
      std::vector<std::string> words;
      std::istringstream in(wrap);
      for (std::string w; in >> w;) words.push_back(w);
      pass.argv.insert(pass.argv.begin(), words.begin(), words.end());
    }
    const auto copyAndSync = bench::CopyAndSync(diary.string(), copy.string());

    if (fixedCost) {
      // The fixed cost, before the mails: an empty mailbox, the diary as
      // the program left it.
      fixedCost = false;
      auto empty = [&] {
        reset(own, true);
        server.Clear();
      };
      bench::Paired e = bench::RunPaired(rounds, {nullptr, curlLogin}, {empty, pass.argv});
      bench::Paired u =
          bench::RunPaired(rounds, {nullptr, curlLogin}, {empty, {self, "--startup"}});
      empty();
      const size_t logFrom = server.Log().size();
      if (!bench::RunChild(pass.argv).ok) failed = true;
      const std::string log = server.WaitForLog(logFrom, "Login: user=");
      const size_t logins = Count(log, "Login: user=");
      empty();
      const std::optional<Flushes> flushes = FlushesOf(pass.argv, root / "flushes.trace");
      if (!e.ok || !u.ok) {
        failed = true;
      } else {
        std::printf(
            "  fixed cost, an empty mailbox: the pass %.1f ms; curl's STLS login and LIST "
            "%.1f ms\n    start-up alone (the Load event, no pass) %.1f ms; %zu login(s) "
            "a pass; ",
            e.SecondsB().median * 1e3, e.SecondsA().median * 1e3, u.SecondsB().median * 1e3,
            logins);
        if (flushes)
          std::printf("%d flushes, %.1f ms in them (strace)\n", flushes->count,
                      flushes->seconds * 1e3);
        else
          std::printf("flushes not counted (no strace)\n");
        allMet &= bench::PrintGoal("pass with an empty mailbox / curl's STLS login", e.Ratio(), 2);
      }
    }

    bench::Paired w = bench::RunPaired(rounds, {nullptr, copyAndSync}, {waiting, pass.argv});
    check("mails waiting");
    if (!w.ok) {
      failed = true;
      continue;
    }
    sizesMiB.push_back(mib);
    copySeconds.push_back(w.SecondsA().median);
    passSeconds.push_back(w.SecondsB().median);
    std::printf("  (cp + sync %.3f s; pass with mails waiting %.3f s)\n", w.SecondsA().median,
                w.SecondsB().median);
    allMet &=
        bench::PrintGoal("pass, mails waiting / cp + sync", w.Ratio(), entries >= 1000000 ? 2 : 3);
    if (everyCase) {
      bench::Paired s = bench::RunPaired(rounds, {nullptr, copyAndSync}, {onServer, pass.argv});
      check("mails on the server");
      bench::Paired f = bench::RunPaired(
          rounds, {[&] { reset(foreign, false); }, bench::StreamingParse(diary.string())},
          {edited, pass.argv});
      check("diary edited by another writer");
      if (!s.ok || !f.ok) {
        failed = true;
        continue;
      }
      std::printf(
          "  (pass with the mails on the server %.3f s; xmllint --stream %.3f s, pass after "
          "another writer %.3f s)\n",
          s.SecondsB().median, f.SecondsA().median, f.SecondsB().median);
      allMet &= bench::PrintGoal("pass, mails on the server / cp + sync", s.Ratio(), 5);
      allMet &=
          bench::PrintGoal("first pass after another writer / xmllint --stream", f.Ratio(), 3);
      bench::Figure peak = f.PeakB();
      for (double* v : {&peak.median, &peak.min, &peak.max}) *v /= mib;
      allMet &= bench::PrintGoal("its peak memory / the diary's size", peak, 2);
    }
    Clear(mail);
    fs::remove(copy);
  }
  if (sizesMiB.size() >= 2) {
    const double cpSlope = Slope(sizesMiB, copySeconds), passSlope = Slope(sizesMiB, passSeconds);
    std::printf("slope over %zu sizes: cp + sync %.3f ms per MiB, the pass %.3f ms per MiB\n",
                sizesMiB.size(), cpSlope * 1e3, passSlope * 1e3);
    const double ratio = cpSlope > 0 ? passSlope / cpSlope : 0;
    allMet &= bench::PrintGoal("the pass's slope / cp + sync's", {ratio, ratio, ratio}, 1.2);
  }
  return bench::Finish(allMet, failed);
}
