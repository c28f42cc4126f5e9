// ReadMail over mails whose header alone is 100 KB, 1 MB and 10 MB, in the
// shapes that cost a rescanning reader the square of their length: encoded
// words never closed, closed encoded words, folded lines. Each contender is
// a child that reads about the same number of bytes (the mail as often as
// it takes), against `cat` of the same file as often, in paired rounds.
// The ratio is ReadMail's cost per MB over cat's; it must stay flat as the
// header grows.
//
//   readmail_bench                          the short form (100 KB, 1 MB)
//   QUILLPOST_BENCH_FULL=1 readmail_bench   100 KB, 1 MB, 10 MB, more rounds
//   readmail_bench --read MAIL FOLDER TIMES (the child)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.h"
#include "readmail.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;

std::string Repeated(const std::string& piece, size_t bytes) {
  std::string s;
  s.reserve(bytes + piece.size());
  while (s.size() < bytes) s += piece;
  return s;
}

struct Shape {
  const char* name;
  std::string (*header)(size_t bytes);
};

const Shape kShapes[] = {
    {"unclosed encoded words", [](size_t n) { return "Subject: " + Repeated("=?a?B?x", n); }},
    {"closed encoded words",
     [](size_t n) { return "Subject: " + Repeated("=?utf-8?B?44OG44K544OI?= ", n); }},
    {"folded lines",
     [](size_t n) {
       return "Subject: " + Repeated("=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?= folded text\r\n ", n);
     }},
};

int ReadChild(const char* mail, const char* folder, int times) {
  for (int i = 0; i < times; ++i) {
    std::string why;
    auto items = basp21::ReadMailItems(mail, folder, basp21::ReadLimits{}, &why);
    if (!items || items->size() < 3) {
      std::fprintf(stderr, "ReadMail failed: %s\n", why.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--read")
    return ReadChild(argv[2], argv[3], std::atoi(argv[4]));

  const bool full = bench::FullRun();
  const std::vector<size_t> sizes = full ? std::vector<size_t>{100u << 10, 1u << 20, 10u << 20}
                                         : std::vector<size_t>{100u << 10, 1u << 20};
  const int rounds = bench::Rounds(3, 7);
  // Every child reads about this much, so that starting a process weighs
  // the same at every size.
  const size_t perChild = (full ? 40u : 8u) << 20;
  testsupport::TempDir work("qp-readmail-bench");
  const fs::path folder = work / "attachments";
  fs::create_directories(folder);
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::printf("ReadMail vs cat of the same bytes, %d paired rounds, ~%zu MB per child\n", rounds,
              perChild >> 20);
  bool allMet = true;
  for (const Shape& shape : kShapes) {
    std::printf("%s:\n", shape.name);
    std::vector<double> perMb;
    for (size_t size : sizes) {
      const fs::path mail = work / "mail.eml";
      testsupport::WriteFile(mail, "From: writer@example.jp\r\n" + shape.header(size) +
                                       "\r\nDate: Thu, 31 Oct 2013 09:16:11 +0900\r\n\r\ntext\r\n");
      const size_t bytes = fs::file_size(mail);
      const int times = static_cast<int>(std::max<size_t>(1, perChild / bytes));
      // One cat reading the file as often: its output goes to /dev/null.
      std::vector<std::string> cat = {"cat", "--"};
      for (int i = 0; i < times; ++i) cat.push_back(mail.string());
      bench::Paired p = bench::RunPaired(
          rounds, {nullptr, cat},
          {nullptr, {self, "--read", mail.string(), folder.string(), std::to_string(times)}});
      if (!p.ok) return 1;
      const double mb = static_cast<double>(bytes) * times / 1e6;
      const bench::Figure readMail = p.SecondsB();
      perMb.push_back(readMail.median / mb);
      char what[160];
      std::snprintf(what, sizeof what, "%5zu KB header, x%d: %.2f ms/MB (cat %.2f ms/MB)",
                    size >> 10, times, 1e3 * readMail.median / mb, 1e3 * p.SecondsA().median / mb);
      bench::Figure ratio = p.Ratio();
      std::printf("  %-58s %7.2fx (min %.2f, max %.2f)\n", what, ratio.median, ratio.min,
                  ratio.max);
    }
    // Flat: the cost per MB of the largest header over that of the smallest.
    bench::Figure growth{perMb.back() / perMb.front(), perMb.back() / perMb.front(),
                         perMb.back() / perMb.front()};
    allMet &= bench::PrintGoal("cost per MB, largest header over smallest", growth, 2.0);
  }
  std::printf(allMet ? "every goal met\n" : "some goal NOT met\n");
  return 0;
}
