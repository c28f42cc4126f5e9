// The month page under load, as a busy site would see it: lighttpd with the
// configuration from dist/ runs the display program as its FastCGI
// responder, and wrk (32 connections, 10 s) asks for a month in the middle
// of the diary, again and again. The reference is the same lighttpd serving
// the same page's bytes as a static file (the feed's place beside the page),
// the most the server itself can do; the two take turns, round by round,
// and each figure is the median of the rounds.
//
// Goals: at the largest diary, the page at least 0.25x the static file's
// requests per second; and the page's requests per second at the smallest
// diary within 1.25x of those at the largest. Median and 99th percentile
// latencies are printed for both.
//
//   page_load_bench     1,000 entries, 1 s a side, one round (ctest runs
//                       this: a few seconds)
//   QUILLPOST_BENCH_FULL=1 page_load_bench     1,000, 100,000 and 1,000,000
//                       entries, 32 connections for 10 s, 3 rounds
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diary/month_index.h"
#include "diary_file.h"
#include "hive/hive.h"
#include "measure.h"
#include "testsupport/prefix.h"
#include "web_site.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPerMonth = 90;  // three entries a day

// A diary of `entries` entries, kPerMonth a month from April 1950 on, every
// fourth with a picture.
void WriteDiary(const fs::path& path, int entries) {
  bench::WriteDiaryFile(path, entries, [](std::string& text, int i) {
    const int month = 3 + i / kPerMonth;
    const std::string date =
        std::to_string(1950 + month / 12) + "/" + std::to_string(month % 12 + 1) + "/" +
        std::to_string(i % kPerMonth / 3 + 1) + " 2" + std::to_string(i % 3) + ":05:00";
    text += "<MailMessage><M_From>writer@example.jp</M_From><M_Subject>一日の記録 " +
            std::to_string(i) + "</M_Subject><M_Date>" + date +
            "</M_Date><M_body>庭の梅が咲き始めました。&#13;\n午後は図書館で本を二冊借りました。"
            "</M_body>";
    if (i % 4 == 0)
      text += "<M_file originPath=\"ume.jpg\">" + std::to_string(i) + ".ume.jpg</M_file>";
    text +=
        "<RcvTime>" + date + "</RcvTime><MailID>e" + std::to_string(i) + "</MailID></MailMessage>";
  });
}

std::string MiddleMonth(int entries) {
  const int month = 3 + entries / kPerMonth / 2;
  return "Year=" + std::to_string(1950 + month / 12) + "&Month=" + std::to_string(month % 12 + 1);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A wrk figure in seconds ("812.00us", "1.52ms", "2.10s").
double Seconds(const std::string& number, const std::string& unit) {
  const double v = std::strtod(number.c_str(), nullptr);
  return unit == "us" ? v / 1e6 : unit == "ms" ? v / 1e3 : unit == "m" ? v * 60 : v;
}

struct Load {
  bool ok = false;
  double requestsPerSecond = 0, medianMs = 0, p99Ms = 0;
};

// One wrk run; not ok when a request failed or was not answered with 2xx.
Load RunWrk(const std::string& url, int connections, int seconds) {
  const int threads = std::clamp(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), 1, 4);
  const std::string command = "wrk --latency -t" + std::to_string(std::min(threads, connections)) +
                              " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s " + Quote(url) + " 2>&1";
  const testsupport::CommandResult r = testsupport::RunCommand(command);
  Load load;
  std::smatch m;
  const std::regex rate("Requests/sec:\\s+([0-9.]+)");
  const std::regex p50("\\n\\s+50%\\s+([0-9.]+)(us|ms|s|m)");
  const std::regex p99("\\n\\s+99%\\s+([0-9.]+)(us|ms|s|m)");
  if (r.status != 0 || r.out.find("Non-2xx") != std::string::npos ||
      r.out.find("Socket errors") != std::string::npos || !std::regex_search(r.out, m, rate)) {
    std::fprintf(stderr, "wrk against %s:\n%s\n", url.c_str(), r.out.c_str());
    return load;
  }
  load.requestsPerSecond = std::strtod(m[1].str().c_str(), nullptr);
  if (std::regex_search(r.out, m, p50)) load.medianMs = Seconds(m[1], m[2]) * 1000;
  if (std::regex_search(r.out, m, p99)) load.p99Ms = Seconds(m[1], m[2]) * 1000;
  load.ok = load.requestsPerSecond > 0;
  return load;
}

// The CPU seconds (user and system) process `pid` has used, and its
// parent's id; nothing when it is gone.
struct Cpu {
  double seconds = 0;
  pid_t parent = 0;
};
std::optional<Cpu> CpuOf(pid_t pid) {
  const std::string stat =
      testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");  // "pid (comm) state ..."
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (size_t at = end + 2; at < stat.size();) {
    const size_t next = stat.find(' ', at);
    fields.push_back(stat.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (fields.size() < 13) return std::nullopt;
  // After the name: state, ppid, ..., utime (the 12th), stime (the 13th).
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return Cpu{
      (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks,
      static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10))};
}

// The display program lighttpd started for this run's prefix.
pid_t ResponderPid() {
  const auto pids =
      testsupport::ProcessesOf(testsupport::BinDir() / "quillpost3-display",
                               std::string("QUILLPOST_PREFIX=") + std::getenv("QUILLPOST_PREFIX"));
  return pids.empty() ? 0 : pids.front();
}

// The CPU the responder and the server spent on one wrk run, per request
// in microseconds.
struct Spent {
  double responderUs = 0, serverUs = 0;
};
Load RunWrkCounted(const std::string& url, int connections, int seconds, pid_t responder,
                   Spent& spent) {
  const std::optional<Cpu> r0 = CpuOf(responder);
  const std::optional<Cpu> s0 = r0 ? CpuOf(r0->parent) : std::nullopt;
  const Load load = RunWrk(url, connections, seconds);
  const std::optional<Cpu> r1 = CpuOf(responder);
  const std::optional<Cpu> s1 = s0 ? CpuOf(r0->parent) : std::nullopt;
  const double requests = load.requestsPerSecond * seconds;
  if (load.ok && r0 && r1 && s0 && s1 && requests > 0) {
    spent.responderUs = (r1->seconds - r0->seconds) / requests * 1e6;
    spent.serverUs = (s1->seconds - s0->seconds) / requests * 1e6;
  }
  return load;
}

}  // namespace

int main() {
  const bool full = bench::FullRun();
  const std::vector<int> sizes =
      full ? std::vector<int>{1000, 100000, 1000000} : std::vector<int>{1000};
  const int rounds = bench::Rounds(1, 3);
  const int connections = 32;
  const int seconds = full ? 10 : 1;
  if (!webtest::Installed(webtest::Server::kLighttpd) ||
      testsupport::RunCommand("command -v wrk >/dev/null").status != 0) {
    std::fprintf(stderr, "page_load_bench needs lighttpd and wrk (scripts/packages-test.txt)\n");
    return 1;
  }
  webtest::WebSite site(webtest::Server::kLighttpd);
  // The page as most sites run it: no readers' replies.
  site.Setting("AllowRes", "0");
  const fs::path index = hive::Hive::PrefixFolder() / diary::kMonthIndexName;
  std::printf(
      "The month page (%d entries) of a month in the middle, through lighttpd and its FastCGI "
      "responder, against the same page's bytes as a static file from the same lighttpd: wrk, %d "
      "connections, %d s, median of %d interleaved rounds\n",
      kPerMonth, connections, seconds, rounds);
  bool failed = false, allMet = true;
  std::vector<double> pageRates;
  for (int n : sizes) {
    WriteDiary(site.diary(), n);
    // The month index as a pass leaves it beside the diary.
    const std::optional<diary::MonthIndex> made = diary::IndexDiaryFile(site.diary(), "M_");
    if (!made || !diary::WriteMonthIndex(index, made)) {
      std::fprintf(stderr, "%d entries: no month index\n", n);
      failed = true;
      break;
    }
    // The responder keeps nothing read from a file changed in the last 2
    // seconds (its times may not yet tell the next change apart); a diary
    // a reader sees has mostly stood longer than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // A fresh server and responder for each diary: nothing read before
    // is kept.
    site.StartServer();
    const std::string page = site.PageUrl(MiddleMonth(n));
    // The page's bytes, served beside it as the static file.
    const std::string body = testsupport::RunCommand("curl -sf " + Quote(page)).out;
    size_t articles = 0;
    for (size_t at = 0; (at = body.find("<article id=\"me", at)) != std::string::npos; ++at)
      ++articles;
    if (articles != kPerMonth) {
      std::fprintf(stderr, "%d entries: the page is not whole:\n%s\n%s\n", n, body.c_str(),
                   site.ErrorLog().c_str());
      failed = true;
      site.StopServer();
      break;
    }
    testsupport::WriteFile(site.feed(), body);
    const std::string file = site.Url("/Quillpost3/rss.xml");
    std::vector<double> pageRps, fileRps, ratio, pageP50, pageP99, fileP50, fileP99;
    std::vector<double> pageResponderUs, pageServerUs, fileServerUs;
    const pid_t responder = ResponderPid();
    for (int round = 0; round < rounds && !failed; ++round) {
      Load shown, served;
      Spent onPage, onFile;
      if (round % 2 == 0) {
        served = RunWrkCounted(file, connections, seconds, responder, onFile);
        shown = RunWrkCounted(page, connections, seconds, responder, onPage);
      } else {
        shown = RunWrkCounted(page, connections, seconds, responder, onPage);
        served = RunWrkCounted(file, connections, seconds, responder, onFile);
      }
      pageResponderUs.push_back(onPage.responderUs);
      pageServerUs.push_back(onPage.serverUs);
      fileServerUs.push_back(onFile.serverUs);
      if (!shown.ok || !served.ok) {
        failed = true;
        break;
      }
      pageRps.push_back(shown.requestsPerSecond);
      fileRps.push_back(served.requestsPerSecond);
      ratio.push_back(shown.requestsPerSecond / served.requestsPerSecond);
      pageP50.push_back(shown.medianMs);
      pageP99.push_back(shown.p99Ms);
      fileP50.push_back(served.medianMs);
      fileP99.push_back(served.p99Ms);
    }
    // The page must have been read through the index all along.
    if (!failed && diary::ReadMonthIndex(index) != made) {
      std::fprintf(stderr, "%d entries: the index changed meanwhile\n", n);
      failed = true;
    }
    site.StopServer();
    if (failed) break;
    const bench::Figure p = bench::FigureOf(pageRps), f = bench::FigureOf(fileRps),
                        r = bench::FigureOf(ratio);
    pageRates.push_back(p.median);
    std::printf(
        "%d entries, diary %.1f MiB, page %.1f KiB: page %.0f req/s (latency median %.2f ms, "
        "p99 %.2f ms), static file %.0f req/s (median %.2f ms, p99 %.2f ms)\n",
        n, static_cast<double>(fs::file_size(site.diary())) / 1048576.0,
        static_cast<double>(body.size()) / 1024.0, p.median, bench::FigureOf(pageP50).median,
        bench::FigureOf(pageP99).median, f.median, bench::FigureOf(fileP50).median,
        bench::FigureOf(fileP99).median);
    std::printf("  page / static file, requests per second: %.3fx (min %.3f, max %.3f)\n", r.median,
                r.min, r.max);
    // Where a request's time goes: the responder's own work against the
    // server's, which grows with the bytes it relays.
    std::printf(
        "  CPU per request: page %.1f us in the responder + %.1f us in lighttpd; static file "
        "%.1f us in lighttpd\n",
        bench::FigureOf(pageResponderUs).median, bench::FigureOf(pageServerUs).median,
        bench::FigureOf(fileServerUs).median);
    if (n == sizes.back()) {
      // At least 0.25x the static file: the file's rate over the page's at
      // most 4.
      std::vector<double> inverse;
      for (double x : ratio) inverse.push_back(1 / x);
      allMet &= bench::PrintGoal(
          "static file / page, requests per second, " + std::to_string(n) + " entries",
          bench::FigureOf(inverse), 4.0);
    }
  }
  if (!failed && pageRates.size() > 1) {
    const double slower = pageRates.front() / pageRates.back();
    allMet &= bench::PrintGoal("page requests per second, " + std::to_string(sizes.front()) +
                                   " / " + std::to_string(sizes.back()) + " entries",
                               {slower, slower, slower}, 1.25);
  }
  return bench::Finish(allMet, failed);
}
