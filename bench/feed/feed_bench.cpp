// The feed writer on diaries of this program's shape, against a bare
// streaming parse of the same file by `xmllint --stream --noout`, measured
// in the same run:
//
// - every entry listed (RSSListMax 0, the default): goal <= 0.5x, and a
//   peak memory that does not grow with the diary;
// - the newest 16 (RSSListMax 15): goal <= 0.13x, peak flat.
//
// Each build is a process of its own (this program again with --child), so
// that its peak is its own maximum resident size. Every figure is the
// median of paired, interleaved rounds (xmllint, feed, xmllint, feed ...)
// with min and max. The feeds made the quick way are checked against those
// of the full parse once per size.
//
//   feed_bench     1,000 and 10,000 entries, 3 rounds (ctest runs this)
//   QUILLPOST_BENCH_FULL=1 feed_bench     1,000, 10,000 and 100,000 entries, 5 rounds
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "activex.h"
#include "diary_file.h"
#include "filesystem/fso.h"
#include "measure.h"

namespace {

namespace fs = std::filesystem;
using automation::Variant;

const char* kSubjects[] = {"花見の記録",   "夜桜と月の写真", "新しいカメラを買いました",
                           "梅雨入り",     "紫陽花の季節",   "夏祭りの準備",
                           "秋刀魚を焼く", "紅葉狩りに行く"};

// A diary as the mail conversion writes it, about 520 bytes an entry.
void WriteDiary(const fs::path& path, int entries) {
  bench::WriteDiaryFile(path, entries, [](std::string& text, int i) {
    int day = i % 28 + 1, month = i / 28 % 12 + 1;
    text +=
        "<MailMessage><M_From>Writer &lt;writer@example.jp&gt;</M_From>"
        "<M_To>diary@example.jp</M_To><M_Subject>";
    text += kSubjects[i % 8];
    text += " 第" + std::to_string(i) + "回</M_Subject><M_Date>2008/" + std::to_string(month) +
            "/" + std::to_string(day) +
            " 21:05:33</M_Date><M_body>今日は天気が良かったので、"
            "近くの公園まで散歩に出かけました。桜がちょうど満開で、たくさんの人が集まって"
            "いました。\r\n写真を何枚か撮ったので、添付します。また来週も行く予定です。"
            "</M_body><M_file originPath=\"photo.jpg\">" +
            std::to_string(2 * i) + ".photo.jpg</M_file><RcvTime>2008/" + std::to_string(month) +
            "/" + std::to_string(day) + " 21:06:00</RcvTime><MailID>" + std::to_string(2 * i + 1) +
            "</MailID></MailMessage>";
  });
}

// --child <max> <quick|full> <diary> <feed>
int Child(const char* max, const char* way, const char* diary, const char* feed) {
  try {
    quillpostdll::CreateRSSFile2(Variant(feed), Variant(diary), Variant("花見日記"),
                                 Variant("http://diary.example.jp/view.asp"), Variant("M_"),
                                 Variant(max), {.fullParse = std::strcmp(way, "full") == 0});
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
    return Child(argv[2], argv[3], argv[4], argv[5]);
  char pattern[] = "/tmp/qp-feed-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  // The feed keeps where its last reading of the diary stopped in the
  // prefix folder: one of the bench's own, set before the launcher starts
  // so that every child has it.
  const fs::path prefix = dir / "prefix", checkpoint = prefix / "Quillpost3.feed-scan";
  fs::create_directories(prefix);
  ::setenv("QUILLPOST_PREFIX", prefix.c_str(), 1);
  bench::StartLauncher();
  const bool full = bench::FullRun();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string diary = (dir / "diary.xml").string(), feed = (dir / "rss.xml").string();
  const std::vector<int> sizes =
      full ? std::vector<int>{1000, 10000, 100000} : std::vector<int>{1000, 10000};
  const int rounds = bench::Rounds(3, 5);
  bool failed = false, allMet = true;
  auto build = [&](const char* max, const char* way, const std::string& to) {
    return std::vector<std::string>{self, "--child", max, way, diary, to};
  };

  std::printf(
      "The feed writer against `xmllint --stream --noout` of the same diary, median of %d "
      "paired rounds; the goals are set for a diary of 100,000 entries\n",
      rounds);
  struct Peaks {
    double all = 0, newest = 0;
  };
  std::vector<Peaks> peaks;
  for (int n : sizes) {
    WriteDiary(diary, n);
    const double mib = static_cast<double>(fs::file_size(diary)) / 1048576.0;
    // Both ways give the same feeds.
    for (const char* max : {"0", "15"}) {
      const std::string quick = (dir / "quick.xml").string(), slow = (dir / "full.xml").string();
      if (!bench::RunChild(build(max, "quick", quick)).ok ||
          !bench::RunChild(build(max, "full", slow)).ok ||
          filesystem::ReadWholeFile(quick) != filesystem::ReadWholeFile(slow) ||
          Count(filesystem::ReadWholeFile(quick), "<item ") !=
              static_cast<size_t>(std::strcmp(max, "0") == 0 ? n : 16)) {
        std::fprintf(stderr, "%d entries, RSSListMax %s: the feeds differ or are wrong\n", n, max);
        failed = true;
      }
    }
    const bench::Contender lint{nullptr, bench::StreamingParse(diary)};
    // A diary the feed has not read before: the whole file is scanned.
    auto cold = [&] { fs::remove(checkpoint); };
    bench::Paired all = bench::RunPaired(rounds, lint, {cold, build("0", "quick", feed)});
    bench::Paired newest = bench::RunPaired(rounds, lint, {cold, build("15", "quick", feed)});
    // The diary as a pass leaves it: 100 entries more than at the last
    // feed, whose reading stopped behind the entries it had then.
    WriteDiary(diary, n);
    bench::RunChild(build("15", "quick", feed));
    const std::string before = fs::exists(checkpoint) ? filesystem::ReadWholeFile(checkpoint) : "";
    WriteDiary(diary, n + 100);
    bench::Paired grown = bench::RunPaired(
        rounds, lint,
        {[&] { filesystem::WriteFileAtomically(checkpoint, before); }, build("15", "quick", feed)});
    if (before.empty() || !all.ok || !newest.ok || !grown.ok) {
      failed = true;
      continue;
    }
    peaks.push_back({all.PeakB().median, newest.PeakB().median});
    std::printf("%d entries, diary %.1f MiB (xmllint %.3f s, %.1f MiB peak)\n", n, mib,
                all.SecondsA().median, bench::FigureOf({all.a[0].peakMiB}).median);
    std::printf("  every entry: %.3f s, %.1f MiB peak; the newest 16: %.3f s, %.1f MiB peak\n",
                all.SecondsB().median, peaks.back().all, newest.SecondsB().median,
                peaks.back().newest);
    allMet &= bench::PrintGoal("RSSListMax 0 (every entry) / xmllint --stream", all.Ratio(), 0.5);
    allMet &= bench::PrintGoal("RSSListMax 15 / xmllint --stream", newest.Ratio(), 0.13);
    allMet &= bench::PrintGoal("RSSListMax 15, 100 entries since the last feed / xmllint",
                               grown.Ratio(), 0.13);
  }
  if (peaks.size() == sizes.size() && peaks.size() > 1) {
    const double growAll = peaks.back().all / peaks.front().all;
    const double growNewest = peaks.back().newest / peaks.front().newest;
    const std::string span = std::to_string(sizes.back()) + " / " + std::to_string(sizes.front());
    allMet &= bench::PrintGoal("peak, every entry, " + span + " entries",
                               {growAll, growAll, growAll}, 1.25);
    allMet &= bench::PrintGoal("peak, newest 16, " + span + " entries",
                               {growNewest, growNewest, growNewest}, 1.25);
  }
  return bench::Finish(allMet, failed, dir);
}
