// The display page for a month in the middle of a diary, as lighttpd runs
// it (the CGI program, a process of its own, with the request in its
// environment), against a bare streaming parse of the same diary by
// `xmllint --stream --noout`, in the same run: the median of paired,
// interleaved rounds with min and max. Goals, for the largest diary: at
// most 0.25x, and a peak memory that does not grow with the diary (its
// largest size against its smallest).
//
//   web_bench     1,000 and 10,000 entries, 3 rounds (ctest runs this)
//   QUILLPOST_BENCH_FULL=1 web_bench     10,000 and 100,000 entries, 7 rounds
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    const int middle = n / kPerMonth / 2;
    const std::string query =
        "Year=" + std::to_string(1990 + middle / 12) + "&Month=" + std::to_string(middle % 12 + 1);
    setenv("QUERY_STRING", query.c_str(), 1);
    // Once, to see that the page is whole.
    const std::string out = (dir / "page.html").string();
    const std::string check = "'" + page.string() + "' > '" + out + "'";
    const int status = std::system(check.c_str());
    std::ifstream in(out, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (status != 0 || html.rfind("Status: 200 OK", 0) != 0 ||
        Count(html, "<article id=") != kPerMonth) {
      std::fprintf(stderr, "%d entries: the page for %s is not whole\n", n, query.c_str());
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
  return bench::Finish(allMet, failed, dir);
}
