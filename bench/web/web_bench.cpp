// The display page for a month in the middle of a diary, as lighttpd runs
// it (the CGI program, a process of its own, with the request in its
// environment), in the same run as its references: the median of paired,
// interleaved rounds with min and max.
//
// Without the intake's month index, against a bare streaming parse of the
// same diary by `xmllint --stream --noout`. Goals, for the largest diary:
// at most 0.25x, and a peak memory that does not grow with the diary (its
// largest size against its smallest).
//
// With the index, against what a month costs at the least: `cat` of the
// month's bytes plus the program's start (`quillpost3-display --version`,
// the same program and libraries, reading nothing). Goal, for the largest
// diary: at most 20 ms more than that; the ratio is shown.
//
//   web_bench     1,000 and 10,000 entries, 3 rounds (ctest runs this)
//   QUILLPOST_BENCH_FULL=1 web_bench     10,000 and 100,000 entries without
//                 the index, 1,000, 100,000 and 1,000,000 with it, 7 rounds
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diary/month_index.h"
#include "diary_file.h"
#include "hive/hive.h"
#include "measure.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPerMonth = 100;  // about three entries a day

const char* kTitles[] = {"朝の散歩", "桜の写真",   "雨の日の読書", "夕焼け",
                         "新しい店", "週末の料理", "庭の花",       "夜の月"};

// A diary as the mail conversion writes it, a picture with every third
// entry, kPerMonth entries a month from January 1990 on.
void WriteDiary(const fs::path& path, int entries) {
  int number = 1;
  bench::WriteDiaryFile(path, entries, [&number](std::string& text, int i) {
    const int m = i / kPerMonth;
    const std::string date = std::to_string(1990 + m / 12) + "/" + std::to_string(m % 12 + 1) +
                             "/" + std::to_string(i % kPerMonth * 28 / kPerMonth + 1) +
                             " 08:" + std::to_string(10 + i % 50) + ":00";
    text += "<MailMessage><M_From>書き手 &lt;writer@example.jp&gt;</M_From><M_Subject>";
    text += kTitles[i % 8];
    text += " その" + std::to_string(i) + "</M_Subject><M_Date>" + date +
            "</M_Date><M_body>今日は少し早起きをして、川沿いの道を歩きました。&#13;\n"
            "空気が冷たくて気持ちのいい朝でした。&#13;\n帰りにパン屋に寄りました。</M_body>";
    if (i % 3 == 0)
      text +=
          "<M_file originPath=\"photo.jpg\">" + std::to_string(number++) + ".photo.jpg</M_file>";
    text += "<RcvTime>" + date + "</RcvTime><MailID>" + std::to_string(number++) +
            "</MailID></MailMessage>";
  });
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The month in the middle of a diary of `n` entries, as a query.
std::string MiddleMonth(int n) {
  const int middle = n / kPerMonth / 2;
  return "Year=" + std::to_string(1990 + middle / 12) + "&Month=" + std::to_string(middle % 12 + 1);
}

// The page's answer once, to see that it is whole: a 200 with the month's
// entries.
bool Whole(const fs::path& page, const fs::path& dir, int n, const std::string& query) {
  const std::string out = (dir / "page.html").string();
  const std::string check = "'" + page.string() + "' > '" + out + "'";
  const int status = std::system(check.c_str());
  const std::string html = ReadAll(out);
  if (status == 0 && html.rfind("Status: 200 OK", 0) == 0 &&
      Count(html, "<article id=") == kPerMonth)
    return true;
  std::fprintf(stderr, "%d entries: the page for %s is not whole\n", n, query.c_str());
  return false;
}

// The page read through the month index at each size, against `cat` of the
// month's bytes and the program's start, each a process of its own, in
// rounds whose order turns: the page's time less the two, and over them.
bool IndexedPage(const fs::path& page, const fs::path& dir, const std::string& diary,
                 const std::vector<int>& sizes, int rounds, bool& failed) {
  bool allMet = true;
  const fs::path index = hive::Hive::PrefixFolder() / diary::kMonthIndexName;
  const std::string monthBytes = (dir / "month.bytes").string();
  std::printf(
      "The month page read through the month index, against `cat` of the month's bytes plus "
      "`quillpost3-display --version`, median of %d interleaved rounds\n",
      rounds);
  for (int n : sizes) {
    WriteDiary(diary, n);
    const std::string query = MiddleMonth(n);
    setenv("QUERY_STRING", query.c_str(), 1);
    // The index as a pass leaves it; the month's bytes as the page reads them.
    const std::optional<diary::MonthIndex> made = diary::IndexDiaryFile(diary, "M_");
    const int middle = n / kPerMonth / 2;
    const auto month = made ? made->months.find({1990 + middle / 12, middle % 12 + 1})
                            : std::map<diary::YearMonth, diary::MonthEntries>::const_iterator();
    if (!made || month == made->months.end() || !diary::WriteMonthIndex(index, made)) {
      std::fprintf(stderr, "%d entries: no month index\n", n);
      failed = true;
      continue;
    }
    {
      std::ifstream in(diary, std::ios::binary);
      std::ofstream out(monthBytes, std::ios::binary);
      for (const diary::ByteRange& r : month->second.ranges) {
        std::string bytes(static_cast<size_t>(r.end - r.begin), '\0');
        in.seekg(r.begin);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.write(bytes.data(), in.gcount());
      }
    }
    if (!Whole(page, dir, n, query)) {
      failed = true;
      continue;
    }
    std::vector<double> over, less, pageSeconds, referenceSeconds;
    for (int round = 0; round < rounds && !failed; ++round) {
      bench::Run cat, start, shown;
      auto reference = [&] {
        cat = bench::RunChild({"cat", monthBytes});
        start = bench::RunChild({page.string(), "--version"});
      };
      if (round % 2 == 0) {
        reference();
        shown = bench::RunChild({page.string()});
      } else {
        shown = bench::RunChild({page.string()});
        reference();
      }
      if (!cat.ok || !start.ok || !shown.ok) {
        std::fprintf(stderr, "failed; the messages are in %s\n", bench::LogFile().c_str());
        failed = true;
        break;
      }
      const double ref = cat.seconds + start.seconds;
      over.push_back(shown.seconds / ref);
      less.push_back((shown.seconds - ref) * 1000);
      pageSeconds.push_back(shown.seconds * 1000);
      referenceSeconds.push_back(ref * 1000);
    }
    if (failed) continue;
    // The page must still have gone by the index: it names the diary.
    if (diary::ReadMonthIndex(index) != made) {
      std::fprintf(stderr, "%d entries: the index changed meanwhile\n", n);
      failed = true;
      continue;
    }
    const bench::Figure p = bench::FigureOf(pageSeconds), r = bench::FigureOf(referenceSeconds);
    std::printf(
        "%d entries, diary %.1f MiB, index %.1f KiB, month %.1f KiB: page %.2f ms, "
        "cat + start %.2f ms\n",
        n, static_cast<double>(fs::file_size(diary)) / 1048576.0,
        static_cast<double>(fs::file_size(index)) / 1024.0,
        static_cast<double>(fs::file_size(monthBytes)) / 1024.0, p.median, r.median);
    const bench::Figure ratio = bench::FigureOf(over);
    std::printf("  page / (cat + start): %.2fx (min %.2f, max %.2f)\n", ratio.median, ratio.min,
                ratio.max);
    const std::string what = "page - (cat + start), " + std::to_string(n) + " entries";
    if (n == sizes.back())
      allMet &= bench::PrintGoal(what, bench::FigureOf(less), 20, " ms");
    else {
      const bench::Figure d = bench::FigureOf(less);
      std::printf("  %s: %.2f ms (min %.2f, max %.2f)\n", what.c_str(), d.median, d.min, d.max);
    }
  }
  std::error_code ec;
  fs::remove(index, ec);
  return allMet;
}

}  // namespace

int main() {
  const bool full = bench::FullRun();
  const fs::path page = fs::read_symlink("/proc/self/exe").parent_path() / "quillpost3-display";
  char pattern[] = "/tmp/qp-web-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const std::string diary = (dir / "diary.xml").string();
  fs::create_directories(dir / "files");
  // The page's settings, in a prefix of its own; the children inherit the
  // request as the web server would hand it over.
  setenv("QUILLPOST_PREFIX", (dir / "prefix").c_str(), 1);
  setenv("REQUEST_METHOD", "GET", 1);
  hive::Hive& settings = hive::Hive::Default();
  const char* key = "HKLM\\Software\\Quillpost3";
  settings.SetValue(key, "SaveXMLFile", hive::Value::String(diary));
  settings.SetValue(key, "AttachFileDir", hive::Value::String((dir / "files").string()));
  settings.SetValue(key, "AttachFileURL", hive::Value::String("http://localhost/files/"));
  settings.SetValue(key, "ImageExtentions", hive::Value::String("jpg,png"));
  settings.SetValue(key, "thisisTitle", hive::Value::String("朝の日記"));
  settings.SetValue(key, "preHeaderName", hive::Value::String("M_"));

  const std::vector<int> sizes =
      full ? std::vector<int>{10000, 100000} : std::vector<int>{1000, 10000};
  const int rounds = bench::Rounds(3, 7);
  bool failed = false, allMet = true;
  std::vector<double> peaks;
  std::printf(
      "The month page (%d entries) of a month in the middle, as the web server runs it, against "
      "`xmllint --stream --noout` of the same diary, median of %d paired rounds\n",
      kPerMonth, rounds);
  for (int n : sizes) {
    WriteDiary(diary, n);
    const std::string query = MiddleMonth(n);
    setenv("QUERY_STRING", query.c_str(), 1);
    if (!Whole(page, dir, n, query)) {
      failed = true;
      continue;
    }
    const bench::Paired paired = bench::RunPaired(rounds, {nullptr, bench::StreamingParse(diary)},
                                                  {nullptr, {page.string()}});
    if (!paired.ok) {
      failed = true;
      continue;
    }
    peaks.push_back(paired.PeakB().median);
    std::printf("%d entries, diary %.1f MiB: xmllint %.3f s, page %.3f s, %.1f MiB peak\n", n,
                static_cast<double>(fs::file_size(diary)) / 1048576.0, paired.SecondsA().median,
                paired.SecondsB().median, peaks.back());
    // The goal is for a large diary; on a small one the program's start
    // outweighs the reading, and the figure is only shown.
    if (n == sizes.back()) {
      allMet &= bench::PrintGoal("month page / xmllint --stream", paired.Ratio(), 0.25);
    } else {
      const bench::Figure r = paired.Ratio();
      std::printf("  month page / xmllint --stream: %.2fx (min %.2f, max %.2f)\n", r.median, r.min,
                  r.max);
    }
  }
  if (peaks.size() == sizes.size()) {
    const double grow = peaks.back() / peaks.front();
    allMet &= bench::PrintGoal("peak, " + std::to_string(sizes.back()) + " / " +
                                   std::to_string(sizes.front()) + " entries",
                               {grow, grow, grow}, 1.25);
  }
  // The page as it is served: a pass has left the month index.
  allMet &=
      IndexedPage(page, dir, diary,
                  full ? std::vector<int>{1000, 100000, 1000000} : std::vector<int>{1000, 10000},
                  rounds, failed);
  return bench::Finish(allMet, failed, dir);
}
