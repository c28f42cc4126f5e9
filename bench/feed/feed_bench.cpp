// The feed writer on diaries of 1,000, 10,000 and 100,000 entries, against
// a bare streaming parse of the same file by xmllint (--stream --noout) and
// against copying and flushing the same file, measured in the same run. The
// newest 101 are built twice: the quick way a diary of our own shape is
// read, and by the full parse every other diary gets. Every measured run is
// a process of its own, so that its peak memory is its own: the feed build
// runs as this program started again with --child.
//
//   feed_bench            the three sizes, best of three runs each
//   feed_bench --smoke    1,000 entries once, checks the feed (for ctest)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "activex.h"
#include "feed.h"
#include "filesystem/fso.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace {

namespace fs = std::filesystem;
using automation::Variant;

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

Run Measure(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  wait4(pid, &status, 0, &use);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = use.ru_maxrss / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The best time and the highest peak of several runs of each command, taken
// in turns, so that a busy moment of the machine falls on all of them alike.
std::vector<Run> Best(int times, const std::vector<std::vector<std::string>>& commands) {
  std::vector<Run> best(commands.size());
  for (int i = 0; i < times; ++i) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Run r = Measure(commands[c]);
      if (!r.ok) {
        best[c].ok = false;
        return best;
      }
      if (i == 0 || r.seconds < best[c].seconds) best[c].seconds = r.seconds;
      if (r.peakMiB > best[c].peakMiB) best[c].peakMiB = r.peakMiB;
      best[c].ok = true;
    }
  }
  return best;
}

const char* kSubjects[] = {"花見の記録",   "夜桜と月の写真", "新しいカメラを買いました",
                           "梅雨入り",     "紫陽花の季節",   "夏祭りの準備",
                           "秋刀魚を焼く", "紅葉狩りに行く"};

// A diary as the mail conversion writes it, about 520 bytes an entry.
void WriteDiary(const fs::path& path, int entries) {
  std::string text = "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>";
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < entries; ++i) {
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
    if (text.size() > (1 << 20)) {
      out << xml::EncodeDocument(text, "Shift_JIS");
      text.clear();
    }
  }
  text += "</xmldocument>";
  out << xml::EncodeDocument(text, "Shift_JIS");
}

int Child(const char* what, const char* diary, const char* feed) {
  try {
    const bool all = std::strcmp(what, "feed-all") == 0;
    const bool full = std::strcmp(what, "feed-full") == 0;
    if (std::strcmp(what, "feed") == 0 || all || full) {
      quillpostdll::CreateRSSFile2(Variant(feed), Variant(diary), Variant("花見日記"),
                                   Variant("http://diary.example.jp/view.asp"), Variant("M_"),
                                   Variant(all ? "0" : "100"), {.fullParse = full});
      return 0;
    }
    if (std::strcmp(what, "copy") == 0) {
      filesystem::WriteFileAtomically(feed, filesystem::ReadWholeFile(diary));
      return 0;
    }
    if (std::strcmp(what, "dom") == 0) {
      auto doc = xml::NewDocument();
      return doc->Call("Load", {Variant(diary)}).ToBool() ? 0 : 1;
    }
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
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char pattern[] = "/tmp/qp-feed-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path diary = dir / "diary.xml", feed = dir / "rss.xml";
  const std::vector<int> sizes =
      smoke ? std::vector<int>{1000} : std::vector<int>{1000, 10000, 100000};
  const int times = smoke ? 1 : 5;
  int failures = 0;

  std::printf(
      "Feed writer against `xmllint --stream --noout` and against copy+flush of the same diary, "
      "best of %d\n",
      times);
  std::printf("%9s %9s | %11s %11s %11s %11s | %11s %11s | %9s %9s %9s\n", "entries", "diary MiB",
              "newest 101", "101 full", "all", "DOM load", "newest 101", "101 full", "peak 101",
              "peak all", "peak DOM");
  std::printf("%9s %9s | %11s %11s %11s %11s | %11s %11s | %9s %9s %9s\n", "", "", "/ xmllint",
              "/ xmllint", "/ xmllint", "/ xmllint", "/ copy", "/ copy", "/ xmllint", "/ xmllint",
              "/ xmllint");
  double firstPeak = 0;
  for (int n : sizes) {
    WriteDiary(diary, n);
    const double mib = fs::file_size(diary) / 1048576.0;
    auto runs =
        Best(times, {{"xmllint", "--stream", "--noout", diary.string()},
                     {self, "--child", "feed", diary.string(), feed.string()},
                     {self, "--child", "copy", diary.string(), (dir / "copy").string()},
                     {self, "--child", "feed-full", diary.string(), (dir / "full.xml").string()}});
    Run lint = runs[0], newest = runs[1], copy = runs[2], full = runs[3];
    std::string text;
    {
      std::ifstream in(feed, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t items = Count(text, "<item ");
    Run all = Best(times, {{self, "--child", "feed-all", diary.string(), feed.string()}})[0];
    Run dom = smoke ? Run{} : Best(1, {{self, "--child", "dom", diary.string(), "-"}})[0];
    std::string fullText;
    {
      std::ifstream in(dir / "full.xml", std::ios::binary);
      fullText.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!lint.ok || !newest.ok || !all.ok || !copy.ok || !full.ok ||
        items != std::min<size_t>(101, n) || fullText != text) {
      std::fprintf(stderr,
                   "%d entries: a run failed (xmllint %d, feed %d, all %d, copy %d, full %d, items "
                   "%zu, same feed both ways %d)\n",
                   n, lint.ok, newest.ok, all.ok, copy.ok, full.ok, items, fullText == text);
      ++failures;
      continue;
    }
    if (firstPeak == 0) firstPeak = newest.peakMiB;
    std::printf("%9d %9.1f | %11.2f %11.2f %11.2f %11.2f | %11.2f %11.2f | %9.2f %9.2f %9.2f\n", n,
                mib, newest.seconds / lint.seconds, full.seconds / lint.seconds,
                all.seconds / lint.seconds, smoke ? 0.0 : dom.seconds / lint.seconds,
                newest.seconds / copy.seconds, full.seconds / copy.seconds,
                newest.peakMiB / lint.peakMiB, all.peakMiB / lint.peakMiB,
                smoke ? 0.0 : dom.peakMiB / lint.peakMiB);
    std::printf(
        "%9s %9s   (xmllint %.3f s, %.1f MiB; copy+flush %.3f s; newest 101: %.3f s, %.1f MiB, "
        "%.2f x the peak at %d entries)\n",
        "", "", lint.seconds, lint.peakMiB, copy.seconds, newest.seconds, newest.peakMiB,
        newest.peakMiB / firstPeak, sizes.front());
  }
  if (std::getenv("QP_KEEP"))
    std::printf("kept %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
