#include "measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

bool FullRun() {
  const char* full = std::getenv("QUILLPOST_BENCH_FULL");
  return full && std::string(full) == "1";
}

const std::string& LogFile() {
  static const std::string file = "/tmp/qp-bench-" + std::to_string(::getpid()) + ".log";
  return file;
}

Run RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // What the contenders say goes to one log, shown when one fails.
    const int log = ::open(LogFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  wait4(pid, &status, 0, &use);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = static_cast<double>(use.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::vector<std::string> CopyAndSync(const std::string& from, const std::string& to) {
  return {"sh", "-c", "cp -- \"$0\" \"$1\" && sync -- \"$1\"", from, to};
}

std::vector<std::string> StreamingParse(const std::string& file) {
  return {"xmllint", "--stream", "--noout", file};
}

Figure FigureOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

namespace {
template <class F>
Figure Each(const std::vector<Run>& runs, F f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f(r));
  return FigureOf(std::move(v));
}
}  // namespace

Figure Paired::Ratio() const {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) v.push_back(b[i].seconds / a[i].seconds);
  return FigureOf(std::move(v));
}
Figure Paired::PeakB() const {
  return Each(b, [](const Run& r) { return r.peakMiB; });
}
Figure Paired::SecondsA() const {
  return Each(a, [](const Run& r) { return r.seconds; });
}
Figure Paired::SecondsB() const {
  return Each(b, [](const Run& r) { return r.seconds; });
}

Paired RunPaired(int rounds, const Contender& a, const Contender& b) {
  Paired p;
  for (int i = 0; i < rounds && p.ok; ++i) {
    for (const Contender* c : {&a, &b}) {
      if (c->prepare) c->prepare();
      Run r = RunChild(c->argv);
      if (!r.ok) {
        std::fprintf(stderr, "failed: %s; its messages are in %s\n", c->argv[0].c_str(),
                     LogFile().c_str());
        p.ok = false;
        break;
      }
      (c == &a ? p.a : p.b).push_back(r);
    }
  }
  return p;
}

bool PrintGoal(const std::string& what, const Figure& f, double goal, const char* unit) {
  const bool met = f.median <= goal;
  std::printf("  %-58s %7.2f%s (min %.2f, max %.2f)  goal <= %.2f%s: %s\n", what.c_str(), f.median,
              unit, f.min, f.max, goal, unit, met ? "met" : "NOT met");
  return met;
}

}  // namespace bench
