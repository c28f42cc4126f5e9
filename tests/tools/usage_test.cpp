// What every program of the installation says about itself from a shell:
// --help and --version on standard output with status 0, and the usage on
// standard error with status 1 when it is called wrongly, so that a script
// never takes a misuse for a result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"
#include "testsupport/prefix.h"

namespace {

using toolstest::RunTool;

const char* const kTools[] = {"reg", "regsvr", "qpcall", "quillpost3-display"};

TEST(EveryTool, AnswersHelpAndVersionOnStandardOutput) {
  testsupport::TempPrefix prefix;
  for (const char* tool : kTools) {
    SCOPED_TRACE(tool);
    auto r = RunTool(tool, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    r = RunTool(tool, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(tool) + " (Quillpost3) " QP_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(EveryTool, MisuseGivesTheUsageOnStandardErrorAndStatusOne) {
  testsupport::TempPrefix prefix;
  struct Row {
    const char* tool;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"qpcall", {}},
      {"qpcall", {"WScript.Shell"}},
      {"qpcall", {"--frobnicate"}},
      {"reg", {}},
      {"reg", {"frobnicate"}},
      {"reg", {"query"}},
      {"reg", {"add", "HKLM\\Software\\Quillpost3", "/v"}},
      {"regsvr", {}},
      {"regsvr", {"/x", "lib.so"}},
      {"regsvr", {"/u"}},
      {"quillpost3-display", {"--frobnicate"}},
      {"quillpost3-display", {"--help", "--version"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + testing::PrintToString(row.args));
    auto r = RunTool(row.tool, row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Under a web server the page answers every request as a page: words of a
// query without "=" that reach it as arguments are no options.
TEST(EveryTool, TheDisplayProgramStartedByAServerAnswersWithAPageNotItsUsage) {
  testsupport::TempPrefix prefix;
  testsupport::ScopedEnv cgi("GATEWAY_INTERFACE", "CGI/1.1");
  testsupport::ScopedEnv method("REQUEST_METHOD", "GET");
  testsupport::ScopedEnv query("QUERY_STRING", "--help");
  auto r = RunTool("quillpost3-display", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
  // No hive in the prefix: the page's own answer, with its reason in the log.
  EXPECT_EQ(r.out.rfind("Status: 500", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("Quillpost3 display: "), std::string::npos) << r.err;
}

}  // namespace
