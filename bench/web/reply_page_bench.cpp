// The month page of a diary whose comment file holds as many replies as
// the diary holds entries, as the web server runs it (the CGI program, a
// process of its own, replies on and their form shown), against a parse of
// the comment file by `xmllint --noout`, and against `xmllint --stream
// --noout` of the diary and the comment file one after the other; medians
// of paired, interleaved rounds with min and max. Goals, for the largest
// size: at most 0.3x of either, and a peak memory that does not grow with
// the files (the largest size against the smallest). The comment file is
// as the last writer leaves it; the page's time for one another program
// changed since is shown beside.
//
//   reply_page_bench     1,000 and 10,000 entries and replies, 3 rounds (ctest runs this)
//   QUILLPOST_BENCH_FULL=1 reply_page_bench     1,000 and 100,000, 7 rounds
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "comments/comments.h"
#include "comments/writer.h"
#include "diary_file.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "measure.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntriesPerMonth = 90;

std::string MailId(int entry) { return "2026" + std::to_string(100000 + entry) + "@example.jp"; }

// kEntriesPerMonth entries a month from April 2000 on, each with its
// MailID; entry i is in month i / kEntriesPerMonth.
void WriteDiary(const fs::path& path, int entries) {
  bench::WriteDiaryFile(path, entries, [](std::string& text, int i) {
    const int month = 3 + i / kEntriesPerMonth;
    const std::string date =
        std::to_string(2000 + month / 12) + "/" + std::to_string(month % 12 + 1) + "/" +
        std::to_string(i % kEntriesPerMonth / 4 + 1) + " 21:" + std::to_string(10 + i % 40) + ":00";
    text += "<MailMessage><M_From>書き手 &lt;writer@example.jp&gt;</M_From><M_Subject>散歩 " +
            std::to_string(i) + "</M_Subject><M_Date>" + date +
            "</M_Date><M_body>公園まで歩きました。&#13;\n桜が咲き始めています。</M_body><RcvTime>" +
            date + "</RcvTime><MailID>" + MailId(i) + "</MailID></MailMessage>";
  });
}

// Reply r answers an entry spread over the whole diary, as readers answer
// old entries too.
int EntryOf(int reply, int entries) {
  return static_cast<int>((static_cast<uint64_t>(reply) * 7919) % static_cast<uint64_t>(entries));
}

void WriteComments(const std::string& path, int replies, int entries) {
  std::vector<comments::Reply> all(static_cast<size_t>(replies));
  for (int i = 0; i < replies; ++i) {
    comments::Reply& r = all[static_cast<size_t>(i)];
    r.mailId = MailId(EntryOf(i, entries));
    r.sequence = static_cast<uint64_t>(i) + 1;
    r.time = "2026-04-02T21:34:56+09:00";
    r.name = "読者" + std::to_string(i);
    r.text = "とても良い写真ですね。\nまた見に来ます。 その" + std::to_string(i);
    r.headers = {{"REMOTE_ADDR", "192.0.2.7"}, {"HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux)"}};
  }
  filesystem::WriteFileAtomically(path, comments::FileBytes(all));
  // One more reply the page's way: the file as the last writer left it,
  // with its record, which is what a page meets.
  comments::NewReply last;
  last.reply = all.front();
  last.reply.text = "最後の一件";
  comments::AppendReply(path, last, 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

}  // namespace

int main() {
  bench::StartLauncher();
  const bool full = bench::FullRun();
  const fs::path page = fs::read_symlink("/proc/self/exe").parent_path() / "quillpost3-display";
  char pattern[] = "/tmp/qp-reply-page-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const std::string diary = (dir / "diary.xml").string(),
                    commentFile = (dir / "comments.xml").string();
  setenv("QUILLPOST_PREFIX", (dir / "prefix").c_str(), 1);
  setenv("REQUEST_METHOD", "GET", 1);
  hive::Hive& settings = hive::Hive::Default();
  const char* key = "HKLM\\Software\\Quillpost3";
  settings.SetValue(key, "SaveXMLFile", hive::Value::String(diary));
  settings.SetValue(key, "SaveCommnetXMLFile", hive::Value::String(commentFile));
  settings.SetValue(key, "AllowRes", hive::Value::String("1"));
  settings.SetValue(key, "SpamChkUseSession", hive::Value::String("1"));
  settings.SetValue(key, "thisisTitle", hive::Value::String("朝の日記"));
  settings.SetValue(key, "WebURL", hive::Value::String("http://localhost/diary/"));

  const std::vector<int> sizes =
      full ? std::vector<int>{1000, 100000} : std::vector<int>{1000, 10000};
  const int rounds = bench::Rounds(3, 7);
  bool failed = false, allMet = true;
  std::vector<double> peaks;
  std::printf(
      "The month page (%d entries, their replies and forms) of a month in the middle, as the web "
      "server runs it, median of %d paired rounds\n",
      kEntriesPerMonth, rounds);
  for (int n : sizes) {
    WriteDiary(diary, n);
    WriteComments(commentFile, n, n);
    const int month = n / kEntriesPerMonth / 2;  // counted from April 2000
    const std::string query = "Year=" + std::to_string(2000 + (3 + month) / 12) +
                              "&Month=" + std::to_string((3 + month) % 12 + 1);
    setenv("QUERY_STRING", query.c_str(), 1);
    std::set<std::string> shown;
    for (int e = month * kEntriesPerMonth; e < (month + 1) * kEntriesPerMonth; ++e)
      shown.insert(MailId(e));
    size_t expected = shown.count(MailId(EntryOf(0, n)));  // the last one, to reply 0's entry
    for (int i = 0; i < n; ++i) expected += shown.count(MailId(EntryOf(i, n)));
    // Once, to see that the page is whole and shows its replies.
    const std::string out = (dir / "page.html").string();
    const int status = std::system(("'" + page.string() + "' > '" + out + "'").c_str());
    std::ifstream in(out, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (status != 0 || html.rfind("Status: 200 OK", 0) != 0 ||
        Count(html, "<article id=") != kEntriesPerMonth ||
        Count(html, "<div class=\"reply\"") != expected || expected == 0 ||
        Count(html, "<form class=\"reply-form\"") != kEntriesPerMonth) {
      std::fprintf(stderr, "%d entries: the page for %s is not whole (%zu replies expected)\n", n,
                   query.c_str(), expected);
      failed = true;
      continue;
    }
    const bench::Paired tree = bench::RunPaired(
        rounds, {nullptr, {"xmllint", "--noout", commentFile}}, {nullptr, {page.string()}});
    const bench::Paired streams = bench::RunPaired(
        rounds,
        {nullptr,
         {"sh", "-c", "xmllint --stream --noout \"$0\" && xmllint --stream --noout \"$1\"", diary,
          commentFile}},
        {nullptr, {page.string()}});
    // A file another program changed since (its record no longer names
    // it) is checked whole: shown, without a goal.
    const std::string record = commentFile + ".checked", kept = record + ".kept";
    fs::rename(record, kept);
    const bench::Paired changed = bench::RunPaired(
        rounds, {nullptr, {"xmllint", "--noout", commentFile}}, {nullptr, {page.string()}});
    fs::rename(kept, record);
    if (!tree.ok || !streams.ok || !changed.ok) {
      failed = true;
      continue;
    }
    peaks.push_back(tree.PeakB().median);
    std::printf(
        "%d entries and replies, diary %.1f MiB, comment file %.1f MiB, %zu replies shown: "
        "xmllint --noout %.3f s, both streamed %.3f s, page %.3f s, %.1f MiB peak\n",
        n, static_cast<double>(fs::file_size(diary)) / 1048576.0,
        static_cast<double>(fs::file_size(commentFile)) / 1048576.0, expected,
        tree.SecondsA().median, streams.SecondsA().median, tree.SecondsB().median, peaks.back());
    std::printf(
        "  a comment file changed by another program, checked whole: page %.3f s, %.2fx of "
        "xmllint --noout (min %.2f, max %.2f)\n",
        changed.SecondsB().median, changed.Ratio().median, changed.Ratio().min,
        changed.Ratio().max);
    // The goals are for the large files; on small ones the program's start
    // outweighs the reading, and the figures are only shown.
    const char* againstTree = "month page / xmllint --noout of the comment file";
    const char* againstStreams = "month page / xmllint --stream of diary and comment file";
    if (n == sizes.back()) {
      allMet &= bench::PrintGoal(againstTree, tree.Ratio(), 0.3);
      allMet &= bench::PrintGoal(againstStreams, streams.Ratio(), 0.3);
    } else {
      for (const auto& [what, figure] :
           {std::pair{againstTree, tree.Ratio()}, std::pair{againstStreams, streams.Ratio()}})
        std::printf("  %s: %.2fx (min %.2f, max %.2f)\n", what, figure.median, figure.min,
                    figure.max);
    }
  }
  if (peaks.size() == sizes.size()) {
    const double grow = peaks.back() / peaks.front();
    allMet &= bench::PrintGoal("peak, " + std::to_string(sizes.back()) + " / " +
                                   std::to_string(sizes.front()) + " entries and replies",
                               {grow, grow, grow}, 1.25);
  }
  return bench::Finish(allMet, failed, dir);
}
