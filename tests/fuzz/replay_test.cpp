// The fuzzers' inputs replayed through their checks: the seeds, and every
// input a fuzzer found wanting once the fault was mended (findings/), so that
// no fault comes back unseen. Inputs under open/ show faults whose mending is
// still to come: each is reported as skipped while it still breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzzchecks/checks.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::is_directory(folder))
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty when the check holds for the file, else what broke.
std::string Broken(const fuzzchecks::Check& check, const fs::path& file) {
  try {
    check.run(Bytes(file));
    return {};
  } catch (const fuzzchecks::Broken& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("it raised ") + e.what();
  }
}

class Replay : public ::testing::TestWithParam<std::string> {
 protected:
  const fuzzchecks::Check& check() const { return *fuzzchecks::Find(GetParam()); }
};

TEST_P(Replay, SeedsAndMendedFindingsKeepThePromises) {
  const auto seeds = FilesIn(fs::path(QP_FUZZ_SEEDS) / GetParam());
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << GetParam();
  for (const auto& folder : {fs::path(QP_FUZZ_SEEDS), fs::path(QP_FUZZ_FINDINGS)})
    for (const auto& file : FilesIn(folder / GetParam())) {
      std::string why = Broken(check(), file);
      EXPECT_EQ(why, "") << file;
    }
}

TEST_P(Replay, OpenFindingsAreReportedUntilMended) {
  std::vector<std::string> stillBroken;
  for (const auto& file : FilesIn(fs::path(QP_FUZZ_OPEN) / GetParam())) {
    std::string why = Broken(check(), file);
    // A mended fault left here would no longer be held by the replay of
    // findings/: it must move there, where a relapse fails the suite.
    if (why.empty())
      ADD_FAILURE() << file << " now keeps its promise: move it to findings/";
    else
      stillBroken.push_back(file.filename().string() + ": " + why);
  }
  if (!stillBroken.empty()) {
    std::string all;
    for (const auto& s : stillBroken) all += "\n  " + s;
    GTEST_SKIP() << "faults still open:" << all;
  }
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& c : fuzzchecks::All()) names.emplace_back(c.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(Names()),
                         [](const auto& info) { return info.param; });

}  // namespace
