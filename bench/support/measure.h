// How every benchmark measures: each contender is a process of its own, its
// time the wall time from start to exit and its peak memory its own maximum
// resident size (wait4); contenders run in pairs, interleaved A B A B ...,
// and a figure is the median of the pairs' ratios with their min and max.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// QUILLPOST_BENCH_FULL=1 asks for the full sizes; without it a benchmark
// runs its short form (ctest runs that under the label bench).
bool FullRun();
// The number of paired rounds: `shortForm` or `fullForm` as FullRun says,
// unless QUILLPOST_BENCH_ROUNDS gives another (more rounds, for a machine
// that is not quiet).
int Rounds(int shortForm, int fullForm);

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Starts the process that runs every child from here on. Call it first in
// main, while the benchmark is small: a child's maximum resident size
// counts what the process that forked it held until the exec, so children
// are forked from this small one and not from a benchmark holding diaries.
void StartLauncher();

// Runs argv as a child and waits for it. Its standard output goes to
// /dev/null, its standard error to LogFile().
const std::string& LogFile();
Run RunChild(const std::vector<std::string>& argv);

// The outside reference for writing a file: `cp` of `from` to `to`, then
// `sync` of the copy, in one shell.
std::vector<std::string> CopyAndSync(const std::string& from, const std::string& to);
// The outside reference for reading a document: `xmllint --stream --noout`.
std::vector<std::string> StreamingParse(const std::string& file);

struct Figure {
  double median = 0, min = 0, max = 0;
};
Figure FigureOf(std::vector<double> values);

// One contender of a pair: what to set up before it (not timed) and what
// to run.
struct Contender {
  std::function<void()> prepare;
  std::vector<std::string> argv;
};

struct Paired {
  std::vector<Run> a, b;
  bool ok = true;
  Figure Ratio() const;  // b's time over a's, pair by pair
  Figure PeakB() const;  // b's peak in MiB
  Figure SecondsA() const;
  Figure SecondsB() const;
};
Paired RunPaired(int rounds, const Contender& a, const Contender& b);

// One line: the figure, its goal and whether the median meets it.
// `atMost`: the goal is an upper bound.
bool PrintGoal(const std::string& what, const Figure& figure, double goal, const char* unit = "x");

// The end of a benchmark: says whether every goal was met, removes
// `folder` (kept and named when QP_KEEP is set, for a profile of its
// files) and, when nothing failed, the children's log. Gives the exit
// status.
int Finish(bool allMet, bool failed, const std::filesystem::path& folder = {});

}  // namespace bench
