// regsvr and qpcall against a real in-process server of the build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hive/hive.h"
#include "run.h"
#include "testsupport/prefix.h"

namespace {

using toolstest::RunTool;

std::string Sealbox() { return (testsupport::LibDir() / "libsealbox.so").string(); }

TEST(Regsvr, RegistersSoThatQpcallCreatesTheClassAndUnregistersAgain) {
  testsupport::TempPrefix prefix;
  // Sealbox keeps its key in the account's data folder; the test gives it one.
  testsupport::TempDataHome key("qp-tools-key");
  auto r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "secret", "Quill0post"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Sealbox.Encrypt"), std::string::npos) << r.err;

  r = RunTool("regsvr", {Sealbox()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DllRegisterServer"), std::string::npos);
  EXPECT_EQ(hive::Hive::Default().GetValue("HKCR\\Sealbox.Encrypt\\CLSID", "").has_value(), true);

  r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "パスワード", "Quill0post"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("SB1:", 0), 0u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  const std::string sealed = r.out.substr(0, r.out.size() - 1);
  r = RunTool("qpcall", {"sealbox.encrypt", "decrypt", sealed, "Quill0post"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "パスワード\n");
  // An empty result prints nothing at all.
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Decrypt", sealed, "another"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  r = RunTool("regsvr", {"/u", "/s", Sealbox()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // /s: silent on success
  EXPECT_FALSE(hive::Hive::Default().KeyExists("HKCR\\Sealbox.Encrypt"));
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Decrypt", sealed, "Quill0post"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't create object"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Regsvr, SaysWhyALibraryCannotBeRegistered) {
  testsupport::TempPrefix prefix;
  testsupport::TempDir dir("qp-regsvr");
  testsupport::WriteFile(dir / "text.so", "not a library");
  struct Row {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Row> rows = {
      {{(dir / "missing.so").string()}, "no such file"},
      {{(dir / "text.so").string()}, "cannot load"},
      {{(testsupport::LibDir() / "libqp_hive.so").string()}, "not an in-process server"},
      {{"/u", (testsupport::LibDir() / "libqp_hive.so").string()}, "DllUnregisterServer"},
      {{}, "Usage"},
      {{Sealbox(), Sealbox()}, "unexpected argument"},
  };
  for (const auto& row : rows) {
    auto r = RunTool("regsvr", row.args);
    EXPECT_EQ(r.status, 1) << row.said;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
  }
  EXPECT_FALSE(hive::Hive::Default().KeyExists("HKCR\\CLSID"));
}

TEST(Qpcall, PrintsNumbersAndArraysAsTextOneItemALine) {
  testsupport::TempPrefix prefix;
  auto& h = hive::Hive::Default();
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Quillpost3";
  h.SetValue(key, "List", hive::Value::Multi({"a", "", "日本"}));
  h.SetValue(key, "Count", hive::Value::DWord(42));
  h.SetValue(key, "Empty", hive::Value::String(""));
  auto r = RunTool("qpcall", {"WScript.Shell", "RegRead", key + "\\List"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\n\n日本\n");
  r = RunTool("qpcall", {"WScript.Shell", "RegRead", key + "\\Count"});
  EXPECT_EQ(r.out, "42\n");
  r = RunTool("qpcall", {"WScript.Shell", "RegRead", key + "\\Empty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Qpcall, FailuresExitWithOneAndTheDescription) {
  testsupport::TempPrefix prefix;
  struct Row {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Row> rows = {
      {{"No.Such.Class", "Anything"}, "No.Such.Class"},
      {{"WScript.Shell", "NoSuchMember"}, "NoSuchMember"},
      {{"WScript.Shell", "RegRead", "HKLM\\Software\\Missing\\Value"}, "qpcall: "},
      {{"WScript.Shell"}, "Usage"},
  };
  for (const auto& row : rows) {
    auto r = RunTool("qpcall", row.args);
    EXPECT_EQ(r.status, 1) << row.said;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
