// regsvr and qpcall against a real in-process server of the build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "automation/create.h"
#include "automation/error.h"
#include "hive/hive.h"
#include "run.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using toolstest::RunTool;

std::string Sealbox() { return (testsupport::LibDir() / "libsealbox.so").string(); }

TEST(Regsvr, RegistersSoThatQpcallCreatesTheClassAndUnregistersAgain) {
  testsupport::TempPrefix prefix;
  // Sealbox keeps its key in the account's data folder; the test gives it one.
  testsupport::TempDataHome key("qp-tools-key");
  // Before registration the same kind of call must fail, or the success further down would prove
  // nothing about regsvr.
  auto r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "secret", "Quill0post"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Sealbox.Encrypt"), std::string::npos) << r.err;

  r = RunTool("regsvr", {Sealbox()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DllRegisterServer"), std::string::npos);
  EXPECT_EQ(hive::Hive::Default().GetValue("HKCR\\Sealbox.Encrypt\\CLSID", "").has_value(), true);

  r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "パスワード", "Quill0post"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with SB1:.
  ASSERT_EQ(r.out.rfind("SB1:", 0), 0u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  // qpcall ends its result with a line end that is not part of the sealed text and must not be
  // passed back to Decrypt.
  const std::string sealed = r.out.substr(0, r.out.size() - 1);
  // Class and member are typed in lower case here; both are found regardless of case.
  r = RunTool("qpcall", {"sealbox.encrypt", "decrypt", sealed, "Quill0post"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "パスワード\n");
  // An empty result prints nothing at all.
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Decrypt", sealed, "another"});
  // The wrong password is not a failure for qpcall: the call succeeds with an empty result and the
  // status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  r = RunTool("regsvr", {"/u", "/s", Sealbox()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // /s: silent on success
  EXPECT_FALSE(hive::Hive::Default().KeyExists("HKCR\\Sealbox.Encrypt"));
  // The sealed text and password are the ones that worked above, so only the missing registration
  // can make this call fail.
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
  // Each row stops at a later point: no file, a file that is no library, then a real library
  // without the server's entry points. With /u that same library is reported by the name of the
  // function it lacks.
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
  // None of the failed runs may leave part of a registration behind.
  EXPECT_FALSE(hive::Hive::Default().KeyExists("HKCR\\CLSID"));
}

// Registered once with /m, a class is created for an account that never
// registered it, and for any other account; the account's own registration
// comes first, key by key; /u /m takes it away again.
TEST(Regsvr, MachineWideRegistrationServesEveryAccountAndTheAccountsOwnComesFirst) {
  testsupport::TempPrefix prefix;
  testsupport::TempDataHome key("qp-tools-key");
  testsupport::TempDir machineRoot("qp-machine");
  const fs::path machine = machineRoot / "var" / "lib" / "quillpost3";
  // Set in this process's environment, which the tools started below inherit, so /m writes here
  // and not to the system's own folder.
  testsupport::ScopedEnv machineEnv("QUILLPOST_MACHINE_PREFIX", machine.string());

  auto r = RunTool("regsvr", {"/m", Sealbox()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("for every account"), std::string::npos) << r.out;
  // Nothing in the account's hive; the machine-wide hive alone in its
  // folder (no staging copy left), readable by every account.
  EXPECT_FALSE(hive::Hive::Default().KeyExists("HKCR\\Sealbox.Encrypt"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(machine)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"hive.sqlite"});
  // The mask leaves the nine permission bits and drops any special bits from the comparison.
  EXPECT_EQ(fs::status(machine).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(machine / "hive.sqlite").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));

  // The account's hive has no entry for the class, as checked above, so this can succeed only
  // through the machine-wide one.
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "secret", "Quill0post"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("SB1:", 0), 0u) << r.out;

  // Another account, with a prefix of its own, finds it too.
  fs::permissions(machineRoot.path(), static_cast<fs::perms>(0755));
  testsupport::TempDir other("qp-other-prefix");
  fs::permissions(other.path(), fs::perms::all);
  // Works in a child so that the changed QUILLPOST_PREFIX does not reach this process. An error
  // becomes the returned text, which lets the caller compare or search it.
  auto created = [&](bool asOther) {
    return testsupport::RunInChild(
        [&] {
          ::setenv("QUILLPOST_PREFIX", other.path().c_str(), 1);
          try {
            return automation::CreateObject("Sealbox.Encrypt") ? std::string("created")
                                                               : std::string("nothing");
          } catch (const automation::Error& e) {
            return e.description();
          }
        },
        asOther);
  };
  EXPECT_EQ(created(true).out, "created");

  // The account's own registration wins, and only for the keys it holds.
  auto& h = hive::Hive::Default();
  // The class id is read from the machine-wide hive, opened for reading only, instead of being
  // repeated in the test.
  const std::string clsid = hive::Hive(machine / "hive.sqlite", hive::Hive::Access::kReadOnly)
                                .GetValue("HKCR\\Sealbox.Encrypt\\CLSID", "")
                                ->text;
  // Only the library's path is put into the account's hive. The name still leads to the class id
  // through the machine-wide hive, and the error naming own-copy.so, a file the test never makes,
  // shows which path won.
  h.SetValue("HKCR\\CLSID\\" + clsid + "\\InprocServer32", "",
             hive::Value::String((prefix / "own-copy.so").string()));
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "secret", "Quill0post"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("own-copy.so"), std::string::npos) << r.err;
  h.DeleteKey("HKCR\\CLSID");
  // Now the other way round: the account holds the name and the machine-wide hive supplies the
  // library, so the call works again.
  h.SetValue("HKCR\\Sealbox.Encrypt\\CLSID", "", hive::Value::String(clsid));
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "secret", "Quill0post"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The account's hive holds nothing of the class from here on, so the later checks rest on the
  // machine-wide registration alone.
  h.DeleteKey("HKCR\\Sealbox.Encrypt");

  // A machine-wide registration that cannot be read is named as the reason.
  fs::permissions(machine, static_cast<fs::perms>(0700));
  // A folder with mode 0700 still opens for its owner. The check needs a child under a different
  // account, and only root can switch to one.
  if (::geteuid() == 0) {
    const std::string said = created(true).out;
    EXPECT_NE(said.find("the machine-wide registration cannot be read"), std::string::npos) << said;
  }
  fs::permissions(machine, static_cast<fs::perms>(0755));

  // Only the installation's rights write it: an ordinary account is refused
  // with the reason, and the registration stays as it was.
  fs::permissions(machine, static_cast<fs::perms>(0555));
  // Taken after the mode was changed to 0555, so that this change is not mistaken for one made by
  // regsvr.
  const auto before = testsupport::FolderState(machine);
  auto refused = testsupport::RunInChild(
      [&] {
        auto run = RunTool("regsvr", {"/u", "/m", Sealbox()});
        // Status and message travel back as one text; "1 regsvr: cannot " therefore checks the
        // exit status and the start of the message together.
        return std::to_string(run.status) + " " + run.err;
      },
      true);
  EXPECT_EQ(refused.out.rfind("1 regsvr: cannot ", 0), 0u) << refused.out;
  EXPECT_NE(refused.out.find(machine.string()), std::string::npos) << refused.out;
  EXPECT_EQ(testsupport::FolderState(machine), before);
  // The folder must be writable again, or the unregistration that follows would be refused as
  // well.
  fs::permissions(machine, static_cast<fs::perms>(0755));

  r = RunTool("regsvr", {"/u", "/m", "/s", Sealbox()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = RunTool("qpcall", {"Sealbox.Encrypt", "Encrypt", "secret", "Quill0post"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the class is not registered"), std::string::npos) << r.err;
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
  // The empty middle item keeps a line of its own, so three items give three line ends. An empty
  // string as the whole result, tested last, prints not even one.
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
  // The third row expects only the program's prefix, because the wording after it comes from the
  // called object.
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
    // Errors go to the error stream alone, so a script that captures the output never takes a
    // message for a result.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
