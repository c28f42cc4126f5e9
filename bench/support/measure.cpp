/*
 * Times commands run as child processes and reduces the results to medians with min and max.
 * RunPaired alternates two contenders through RunChild, which sends the command and the current
 * environment down a pipe to the process StartLauncher forked, then reads one Run back. Without a
 * launcher, RunChild forks from the caller itself; either way Direct does the timing. The two pipe
 * descriptors are shared state and carry one request and its answer at a time, so calls must not
 * overlap.
 */
#include "measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bench {

bool FullRun() {
  const char* full = std::getenv("QUILLPOST_BENCH_FULL");
  return full && std::string(full) == "1";
}

int Rounds(int shortForm, int fullForm) {
  // atoi gives 0 for text that is no number, so "abc", "0" and "-2" all fall through to the
  // default, while "5" overrides both forms.
  if (const char* given = std::getenv("QUILLPOST_BENCH_ROUNDS"))
    if (int n = std::atoi(given); n > 0) return n;
  return FullRun() ? fullForm : shortForm;
}

const std::string& LogFile() {
  static const std::string file = "/tmp/qp-bench-" + std::to_string(::getpid()) + ".log";
  return file;
}

namespace {

Run Direct(const std::vector<std::string>& argv, char** env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before the fork, so process creation and exec count as part of the child's
  // time.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // What the contenders say goes to one log, shown when one fails.
    const int log = ::open(LogFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, 2);
    execvpe(args[0], args.data(), env);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise print twice. A command that cannot be started thus ends as a run that is not ok.
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  wait4(pid, &status, 0, &use);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
  r.peakMiB = static_cast<double>(use.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// A pipe may deliver fewer bytes than asked, hence the loop. End of file before `size` bytes
// counts as failure.
bool ReadAll(int fd, void* into, size_t size) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void WriteAll(int fd, const void* from, size_t size) {
  const auto* p = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// The launcher's pipes: commands in, runs out.
int toLauncher = -1, fromLauncher = -1;

}  // namespace

void StartLauncher() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  if (fork() == 0) {
    ::close(in[1]);
    ::close(out[0]);
    for (;;) {
      uint32_t count = 0;
      // End of file here is the normal end: the write side has closed. _exit keeps this forked
      // copy from ever returning into the benchmark's main.
      if (!ReadAll(in[0], &count, sizeof count)) _exit(0);
      // The command's words, then the environment it runs in (the
      // benchmark sets its prefix and certificates after the launcher
      // started).
      std::vector<std::string> words(count);
      for (auto& a : words) {
        uint32_t len = 0;
        if (!ReadAll(in[0], &len, sizeof len)) _exit(0);
        a.resize(len);
        if (!ReadAll(in[0], a.data(), len)) _exit(0);
      }
      uint32_t split = 0;
      // `split` is the number of leading words that form the command: with "cp", "a", "b",
      // "PATH=/bin" and split 3, the last word is environment. A larger value than the word count
      // would put the iterator below out of range.
      if (!ReadAll(in[0], &split, sizeof split) || split > words.size()) _exit(0);
      const std::vector<std::string> argv(words.begin(), words.begin() + split);
      std::vector<char*> env;
      for (size_t i = split; i < words.size(); ++i) env.push_back(words[i].data());
      env.push_back(nullptr);
      const Run r = Direct(argv, env.data());
      // The raw bytes of Run cross the pipe, which works because both ends are the same program
      // and Run holds only plain values. A string or vector member would break this.
      WriteAll(out[1], &r, sizeof r);
    }
  }
  ::close(in[0]);
  ::close(out[1]);
  toLauncher = in[1];
  fromLauncher = out[0];
}

Run RunChild(const std::vector<std::string>& argv) {
  if (toLauncher < 0) return Direct(argv, environ);
  std::vector<std::string> words = argv;
  // environ is read at every call, so a setenv between two runs reaches the next child.
  for (char** e = environ; *e; ++e) words.emplace_back(*e);
  const uint32_t count = static_cast<uint32_t>(words.size());
  WriteAll(toLauncher, &count, sizeof count);
  for (const auto& a : words) {
    const uint32_t len = static_cast<uint32_t>(a.size());
    WriteAll(toLauncher, &len, sizeof len);
    WriteAll(toLauncher, a.data(), len);
  }
  const uint32_t split = static_cast<uint32_t>(argv.size());
  WriteAll(toLauncher, &split, sizeof split);
  Run r;
  if (!ReadAll(fromLauncher, &r, sizeof r)) r.ok = false;
  return r;
}

std::vector<std::string> CopyAndSync(const std::string& from, const std::string& to) {
  // The shell takes the words after the script as $0 and $1, so spaces or quotes in a path are not
  // parsed as shell code. A failed cp skips sync and fails the run.
  return {"sh", "-c", "cp -- \"$0\" \"$1\" && sync -- \"$1\"", from, to};
}

std::vector<std::string> StreamingParse(const std::string& file) {
  return {"xmllint", "--stream", "--noout", file};
}

Figure FigureOf(std::vector<double> v) {
  // An empty figure is all zeros, which would pass an upper-bound goal, so failure has to be told
  // from Paired::ok.
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count averages the middle two: 10, 1, 3, 2 sorts to 1, 2, 3, 10 and gives 2.5.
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
  // Dividing within a round cancels load that hits both sides. For a = 1, 2, 4 and b = 3, 2, 4 the
  // ratios are 3, 1, 1 with median 1, whereas the medians' ratio would be 1.5. `a` can be one
  // longer when b failed in the last round.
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
        // This leaves only the inner loop; p.ok ends the outer one. The failed run is not stored,
        // but earlier ones stay.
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

int Finish(bool allMet, bool failed, const std::filesystem::path& folder) {
  std::printf(allMet ? "every goal met\n" : "not every goal met\n");
  if (!folder.empty()) {
    if (std::getenv("QP_KEEP")) {
      std::printf("kept %s\n", folder.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
  if (!failed) std::remove(LogFile().c_str());
  // A missed goal alone still exits with 0; only `failed` changes the status.
  return failed ? 1 : 0;
}

}  // namespace bench
