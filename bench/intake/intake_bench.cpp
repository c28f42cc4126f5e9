// One batch of 100 mails converted into diaries of 1,000, 10,000 and
// 100,000 entries, against the bare cost of copying and flushing the same
// diary file, measured in the same run.
//
//   intake_bench            runs everything and prints the ratios
//   intake_bench --batch    (internal) one ImportMail over the waiting mail
//
// Each batch runs in a child process of its own, so that its peak memory is
// the batch's and not the set-up's. The diary is brought into the state a
// running installation keeps it in (one batch written by the program
// itself) before the batch is measured; "loaded whole" shows the same batch
// when the diary was last written by someone else.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "automation/create.h"
#include "filesystem/fso.h"
#include "intake/program.h"
#include "mail_folder.h"
#include "pass.h"
#include "registry/shell.h"
#include "settings/memory_form.h"
#include "testsupport/prefix.h"
#include "xml/text.h"

namespace fs = std::filesystem;
using automation::Variant;
using Clock = std::chrono::steady_clock;

namespace {

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int RunBatch() {
  settings::MemoryForm form;
  intake::Program program(form);
  try {
    program.Load();
  } catch (const settings::ProgramEnded&) {
    return 2;
  }
  auto mail = automation::CreateObject("basp21");
  auto library = automation::CreateObject("QuillpostDLL.ActiveX");
  auto files = intake::WaitingMailFiles(form.Text(4));
  automation::Array batch(files.begin(), files.end());
  const long before = RssKb();
  auto t0 = Clock::now();
  program.ImportMail(*mail, *library, Variant(std::move(batch)));
  auto t1 = Clock::now();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %ld %ld\n", std::chrono::duration<double>(t1 - t0).count(), before,
              ru.ru_maxrss);
  return 0;
}

struct BatchResult {
  double seconds = 0;
  long growthKb = 0;
};

BatchResult SpawnBatch(const std::string& self) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    execl(self.c_str(), self.c_str(), "--batch", nullptr);
    _exit(127);
  }
  close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  BatchResult r;
  long before = 0, peak = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %ld %ld", &r.seconds, &before, &peak) != 3) {
    std::cerr << "the batch failed: " << out << std::endl;
    std::exit(1);
  }
  r.growthKb = peak - before;
  return r;
}

void Setting(const std::string& name, const std::string& value) {
  registry::RegWrite("HKLM\\Software\\Quillpost3\\" + name, Variant(value), "REG_SZ");
}

// An entry as mail gives it; the first batch written by the program puts
// the file into the program's own form.
std::string EntryText(int n) {
  std::string e =
      "<MailMessage><M_Return-Path>&lt;writer@example.com&gt;</M_Return-Path>"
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
  return e;
}

void MakeDiary(const fs::path& file, int entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument>";
  for (int i = 1; i <= entries; ++i) text += EntryText(i);
  text += "</xmldocument>\n";
  filesystem::WriteFileAtomically(file, xml::EncodeDocument(text, "Shift_JIS"));
}

std::string Mail(int n) {
  std::string m =
      "From: Writer <writer@example.com>\r\nTo: diary@example.com\r\n"
      "Subject: =?UTF-8?B?5pel6KiY?= " +
      std::to_string(n) +
      "\r\n"
      "Date: Fri, 10 Oct 2008 21:05:33 +0900\r\nMessage-ID: <b" +
      std::to_string(n) + "@example.com>\r\nMIME-Version: 1.0\r\n";
  const std::string body = "今日は朝から晴れて、公園の桜が満開でした。\r\n\r\n写真を送ります。\r\n";
  if (n % 10 != 0)
    return m +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           body;
  std::string picture;
  for (int i = 0; i < 680; ++i)
    picture += "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsL\r\n";
  return m +
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body +
         "\r\n--b\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"photo.jpg\"\r\n\r\n" +
         picture + "--b--\r\n";
}

// The mails wait in the folder as the receiver's own, as RcvMail leaves them.
void PutMails(const fs::path& folder, int count, int first) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.eml", first + i);
    std::ofstream(folder / name, std::ios::binary) << Mail(first + i);
    paths.push_back((folder / name).string());
  }
  intake::RecordReceived(paths);
}

double CopyAndFlush(const fs::path& diary, const fs::path& copy) {
  auto t0 = Clock::now();
  filesystem::WriteFileAtomically(copy, filesystem::ReadWholeFile(diary));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--batch") return RunBatch();
  const std::string self = fs::canonical("/proc/self/exe").string();

  testsupport::TempPrefix prefix;
  for (const char* lib :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"})
    if (!testsupport::RegisterServer(lib)) {
      std::cerr << "cannot register " << lib << std::endl;
      return 1;
    }
  testsupport::TempDir root("qp-bench");
  const fs::path mail = root / "mail", unpack = root / "unpack", pictures = root / "pictures";
  for (const auto& d : {mail, unpack, pictures}) fs::create_directories(d);
  const fs::path diary = root / "diary.xml";
  Setting("BASP21TempDir", mail.string());
  Setting("BASP21AttachFileTempDir", unpack.string());
  Setting("AttachFileDir", pictures.string());
  Setting("SaveXMLFile", diary.string());
  Setting("preHeaderName", "M_");

  std::printf("%-8s %9s %12s %9s %7s %10s %9s %12s %10s\n", "entries", "diary MB", "copy+flush s",
              "batch s", "ratio", "peak/size", "feed s", "pass ratio", "whole-load s");
  int next = 1;
  for (int entries : {1000, 10000, 100000}) {
    MakeDiary(diary, entries);
    Setting("AttachFileID", std::to_string(entries + 1));
    // One batch by the program itself: from here on the file is its own.
    PutMails(mail, 1, next++);
    SpawnBatch(self);
    const double size = static_cast<double>(fs::file_size(diary));

    // Loaded whole once, for contrast: the state is forgotten.
    const std::string keep = filesystem::ReadWholeFile(diary);
    const std::string keepState = filesystem::ReadWholeFile(intake::DiaryStateFile());
    fs::remove(intake::DiaryStateFile());
    PutMails(mail, 100, next);
    next += 100;
    const double whole = SpawnBatch(self).seconds;

    std::vector<double> batch, copy;
    std::vector<long> growth;
    for (int rep = 0; rep < 3; ++rep) {
      filesystem::WriteFileAtomically(diary, keep);
      filesystem::WriteFileAtomically(intake::DiaryStateFile(), keepState);
      for (const auto& e : fs::directory_iterator(pictures)) fs::remove(e.path());
      copy.push_back(CopyAndFlush(diary, root / "copy.xml"));
      PutMails(mail, 100, next);
      next += 100;
      BatchResult r = SpawnBatch(self);
      batch.push_back(r.seconds);
      growth.push_back(r.growthKb);
    }
    // The rest of a pass that recorded something: the feed, built by the
    // library from the new diary (the newest 16 entries, RSSListMax 15).
    auto library = automation::CreateObject("QuillpostDLL.ActiveX");
    auto f0 = Clock::now();
    library->Call("CreateRSSFile2",
                  {Variant((root / "rss.xml").string()), Variant(diary.string()), Variant("bench"),
                   Variant("http://diary.example/"), Variant("M_"), Variant("15")});
    const double feed = std::chrono::duration<double>(Clock::now() - f0).count();
    const double b = Median(batch), c = Median(copy);
    std::printf("%-8d %9.1f %12.3f %9.3f %7.2f %10.2f %9.3f %12.2f %10.3f\n", entries, size / 1e6,
                c, b, b / c, Median(growth) * 1024.0 / size, feed, (b + feed) / c, whole);
  }
  std::printf(
      "ratio: the batch of 100 mails against copying and flushing the diary (goal <= 3 at "
      "100,000);\npeak/size: the batch's peak memory growth against the diary's size (goal <= "
      "2);\npass ratio: the batch and the feed rebuilt after it (RSSListMax 15), against the "
      "same reference;\nwhole-load: the same batch when the diary was last written by someone "
      "else.\n");
  return 0;
}
