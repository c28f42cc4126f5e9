// A reader's reply posted into a large comment file, as the web server runs
// the page, against `cp` + `sync` of that file: the writer copies the old
// bytes in the kernel (it need not read a file the last writer left, its
// record names it), adds the reply and replaces the file atomically, which
// should cost about one flushed copy. The file is put back to its size
// before every round, as the last writer left it.
//
//   reply_bench     10,000 replies, 3 rounds (ctest runs this; the figure only shown)
//   QUILLPOST_BENCH_FULL=1 reply_bench     100,000 replies, 7 rounds, goal <= 2x
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "comments/comments.h"
#include "comments/writer.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "measure.h"

namespace {
namespace fs = std::filesystem;

std::string Quote(const std::string& s) { return "'" + s + "'"; }
}  // namespace

int main() {
  bench::StartLauncher();
  const bool full = bench::FullRun();
  const fs::path page = fs::read_symlink("/proc/self/exe").parent_path() / "quillpost3-display";
  char pattern[] = "/tmp/qp-reply-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const std::string diary = (dir / "diary.xml").string(), file = (dir / "comments.xml").string(),
                    master = (dir / "master.xml").string(), copy = (dir / "copy.xml").string();
  filesystem::WriteFileAtomically(
      diary,
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<MailMessages><MailMessage>"
      "<M_Subject>a</M_Subject><M_Date>2026/04/05 12:00:00</M_Date><M_body>b</M_body>"
      "<MailID>1</MailID></MailMessage></MailMessages>\n");
  setenv("QUILLPOST_PREFIX", (dir / "prefix").c_str(), 1);
  hive::Hive& settings = hive::Hive::Default();
  const char* key = "HKLM\\Software\\Quillpost3";
  settings.SetValue(key, "SaveXMLFile", hive::Value::String(diary));
  settings.SetValue(key, "SaveCommnetXMLFile", hive::Value::String(file));
  settings.SetValue(key, "SaveHTTPReqestHeader", hive::Value::String("REMOTE_ADDR"));
  settings.SetValue(key, "SpamChkUseAgent", hive::Value::String("0"));

  const int n = full ? 100000 : 10000;
  std::vector<comments::Reply> replies(n);
  for (int i = 0; i < n; ++i) {
    comments::Reply& r = replies[i];
    r.mailId = std::to_string(i % 500 + 1);
    r.sequence = static_cast<uint64_t>(i + 1);
    r.time = "2026-04-02T21:34:56+09:00";
    r.name = "読者" + std::to_string(i);
    r.text = "とても良い写真ですね。\nまた見に来ます。 その" + std::to_string(i);
    r.headers = {{"REMOTE_ADDR", "192.0.2.7"}};
  }
  filesystem::WriteFileAtomically(master, comments::FileBytes(replies));
  replies.clear();
  const std::string body = "MailID=1&name=bench&text=%E3%81%82%E3%82%8A%E3%81%8C%E3%81%A8%E3%81%86";
  const std::string post = "printf %s " + Quote(body) +
                           " | REQUEST_METHOD=POST CONTENT_LENGTH=" + std::to_string(body.size()) +
                           " QUILLPOST_PREFIX=" + Quote((dir / "prefix").string()) + " " +
                           Quote(page.string());
  // Back to its size, and one reply written the page's way: the file as
  // the last writer left it, which is what a reply meets.
  const auto restore = [&] {
    fs::copy_file(master, file, fs::copy_options::overwrite_existing);
    comments::NewReply warm;
    warm.reply.mailId = "1";
    warm.reply.text = "warm";
    comments::AppendReply(file, warm, 0);
  };
  restore();
  const bench::Paired paired =
      bench::RunPaired(bench::Rounds(3, 7), {nullptr, bench::CopyAndSync(master, copy)},
                       {restore, {"/bin/sh", "-c", post}});
  bool failed = !paired.ok;
  const uint64_t stored = comments::ReadReplies(file).size();
  if (stored != static_cast<uint64_t>(n) + 2) {
    std::fprintf(stderr, "the reply was not stored: %llu replies\n",
                 static_cast<unsigned long long>(stored));
    failed = true;
  }
  std::printf(
      "A reply into a comment file of %d replies (%.1f MiB): cp + sync %.3f s, reply %.3f s\n", n,
      static_cast<double>(fs::file_size(master)) / 1048576.0, paired.SecondsA().median,
      paired.SecondsB().median);
  // The goal is for a large file; on a small one the program's start
  // outweighs the copy, and the figure is only shown.
  bool met = !failed;
  if (full) {
    met = met && bench::PrintGoal("reply / cp + sync", paired.Ratio(), 2.0);
  } else {
    const bench::Figure r = paired.Ratio();
    std::printf("  reply / cp + sync: %.2fx (min %.2f, max %.2f)\n", r.median, r.min, r.max);
  }
  return bench::Finish(met, failed, dir);
}
