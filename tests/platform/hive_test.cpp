#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "accounts.h"
#include "hive/hive.h"
#include "testsupport/prefix.h"

using hive::Hive;
using hive::Value;

TEST(Hive, KeysAndNamesIgnoreCaseAndKeepTheirSpelling) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  h.SetValue("HKLM\\Software\\Quillpost3", "AttachFileID", Value::String("57"));
  h.SetValue("hkey_local_machine\\SOFTWARE\\quillpost3", "attachfileid", Value::String("58"));
  auto v = h.GetValue("HKLM\\software\\QUILLPOST3", "ATTACHFILEID");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "58");
  auto values = h.Values("HKLM\\Software\\Quillpost3");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "AttachFileID");
  EXPECT_EQ(h.SubKeys("HKLM\\Software"), std::vector<std::string>{"Quillpost3"});
  EXPECT_TRUE(h.KeyExists("HKLM\\Software"));
  EXPECT_FALSE(h.KeyExists("HKLM\\Software\\Nothing"));
}

TEST(Hive, EveryValueTypeRoundTrips) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  const Value values[] = {
      Value::String("Web日記です"),    Value::String("%HOME%\\x", hive::ValueType::ExpandString),
      Value::DWord(0xffffffffu),       Value::QWord(1ull << 40),
      Value::Multi({"a", "", "日本"}), Value::Binary({0, 1, 255}),
  };
  int i = 0;
  for (auto& v : values) h.SetValue("HKCU\\T", "v" + std::to_string(i++), v);
  Hive reopened(dir / "hive.sqlite");
  i = 0;
  for (auto& v : values) {
    auto got = reopened.GetValue("HKCU\\T", "v" + std::to_string(i++));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
}

TEST(Hive, DeleteKeyTakesEverythingBelowAndNothingBeside) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  h.SetValue("HKCR\\A_B\\C", "x", Value::String("1"));
  h.SetValue("HKCR\\A_B", "y", Value::String("2"));
  h.SetValue("HKCR\\AxB", "z", Value::String("3"));  // "_" is no pattern
  EXPECT_TRUE(h.DeleteKey("HKCR\\A_B"));
  EXPECT_FALSE(h.GetValue("HKCR\\A_B\\C", "x"));
  EXPECT_FALSE(h.KeyExists("HKCR\\A_B"));
  EXPECT_TRUE(h.GetValue("HKCR\\AxB", "z"));
}

TEST(Hive, UnknownRootsRaise) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  EXPECT_THROW(h.SetValue("HKXX\\Software", "a", Value::String("1")), hive::Error);
  EXPECT_FALSE(hive::CanonicalKey("Software\\Quillpost3"));
}

// A hive the account may only read answers reads and refuses writes with a
// text that says so. Root writes through file modes, so as root the write is
// tried by a child that has dropped to an ordinary account.
TEST(Hive, ReadOnlyHiveRefusesWritesClearly) {
  testsupport::TempDir dir;
  {
    Hive h(dir / "hive.sqlite");
    h.SetValue("HKLM\\Software\\Q", "a", Value::String("1"));
  }
  chmod((dir / "hive.sqlite").c_str(), 0444);
  chmod(dir.path().c_str(), 0555);
  auto child = testsupport::RunInChild(
      [&] {
        std::string report;
        try {
          Hive ro(dir / "hive.sqlite");
          auto v = ro.GetValue("HKLM\\Software\\Q", "a");
          report = v ? v->text + "|" : "missing|";
          ro.SetValue("HKLM\\Software\\Q", "a", Value::String("2"));
          report += "written";
        } catch (const hive::Error& e) {
          report += e.what();
        }
        return report;
      },
      true);
  chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(child.status, 0);
  const std::string& report = child.out;
  EXPECT_EQ(report.substr(0, 2), "1|") << report;
  EXPECT_NE(report.find("refused"), std::string::npos) << report;
  EXPECT_EQ(report.find("written"), std::string::npos) << report;
  Hive again(dir / "hive.sqlite");
  EXPECT_EQ(again.GetValue("HKLM\\Software\\Q", "a")->text, "1");
}

TEST(Hive, MissingHiveReadsEmptyAndCreatesNothing) {
  testsupport::TempDir dir;
  Hive h(dir / "sub" / "hive.sqlite");
  EXPECT_FALSE(h.GetValue("HKLM\\Software\\Quillpost3", "AttachFileID"));
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

// The web pages' reader: it reads what the program wrote, refuses every
// write, and leaves the file, its folder and their modes as they were, even
// where its account could change them.
TEST(Hive, AReaderOpenedForReadingOnlyChangesNothing) {
  testsupport::TempDir dir;
  const auto file = dir / "prefix" / "hive.sqlite";
  {
    Hive writer(file);
    writer.SetValue("HKLM\\Software\\Quillpost3", "thisisTitle", Value::String("桜"));
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
  const auto before = testsupport::FolderState(file.parent_path());

  Hive reader(file, Hive::Access::kReadOnly);
  EXPECT_EQ(reader.GetValue("HKLM\\Software\\Quillpost3", "thisisTitle")->text, "桜");
  EXPECT_THROW(reader.SetValue("HKLM\\Software\\Quillpost3", "x", Value::String("1")), hive::Error);
  EXPECT_THROW(reader.DeleteKey("HKLM\\Software\\Quillpost3"), hive::Error);
  EXPECT_EQ(reader.GetValue("HKLM\\Software\\Quillpost3", "x"), std::nullopt);
  EXPECT_EQ(reader.SubKeys("HKLM\\Software"), std::vector<std::string>{"Quillpost3"});
  // No journal, no shared-memory file, no mended mode, no new time.
  EXPECT_EQ(testsupport::FolderState(file.parent_path()), before);

  // A hive made but not yet written reads empty.
  testsupport::WriteFile(dir / "empty.sqlite", "");
  EXPECT_FALSE(Hive(dir / "empty.sqlite", Hive::Access::kReadOnly)
                   .GetValue("HKLM\\Software\\Quillpost3", "thisisTitle"));
}

// A reader that cannot read the hive is told why, naming the file, and
// nothing is made in its place.
TEST(Hive, AReaderIsToldWhyTheHiveCannotBeRead) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "garbage.sqlite", std::string(4096, 'x'));
  std::filesystem::create_directories(dir / "folder.sqlite");
  struct Row {
    std::filesystem::path file;
    const char* reason;
  };
  const Row rows[] = {
      {dir / "none" / "hive.sqlite", "there is no such file"},
      {dir / "hive.sqlite", "there is no such file"},
      {dir / "folder.sqlite", "it is not a file"},
      {dir / "garbage.sqlite", "not a database"},
  };
  const auto before = testsupport::FolderState(dir.path());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file.string());
    try {
      Hive(r.file, Hive::Access::kReadOnly).GetValue("HKLM\\Software\\Quillpost3", "thisisTitle");
      ADD_FAILURE() << "read without an error";
    } catch (const hive::Error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("cannot open the hive " + r.file.string() + " for reading: ", 0), 0u)
          << text;
      EXPECT_NE(text.find(r.reason), std::string::npos) << text;
    }
  }
  EXPECT_EQ(testsupport::FolderState(dir.path()), before);
}

// A name holding NUL could be stored but never read back whole: refused.
// Other characters, control characters too, come back as they went in.
TEST(Hive, NamesComeBackWholeOrAreRefused) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  const std::string nul("Allow\0List", 10);
  EXPECT_THROW(h.SetValue("HKLM\\Software\\Q", nul, Value::String("x")), hive::Error);
  EXPECT_THROW(h.SetValue("HKLM\\Software\\" + nul, "a", Value::String("x")), hive::Error);
  EXPECT_THROW(h.CreateKey("HKLM\\Software\\" + nul), hive::Error);
  EXPECT_FALSE(h.KeyExists("HKLM\\Software\\Q"));
  EXPECT_FALSE(h.KeyExists("HKLM\\Software\\Allow"));
  h.SetValue("HKLM\\Software\\Q\x01", "a\tb\x7f", Value::String("x"));
  EXPECT_EQ(h.SubKeys("HKLM\\Software"), std::vector<std::string>{"Q\x01"});
  auto values = h.Values("HKLM\\Software\\Q\x01");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "a\tb\x7f");
}

// Writes run together are kept all or not at all, whichever writer fails.
TEST(Hive, WritesRunTogetherAreAllOrNothing) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  h.SetValue("HKLM\\Software\\Q", "Kept", Value::String("before"));
  EXPECT_THROW(h.WriteTogether([&] {
    h.SetValue("HKLM\\Software\\Q", "Kept", Value::String("changed"));
    h.SetValue("HKLM\\Software\\Q\\New", "a", Value::String("1"));
    h.DeleteKey("HKLM\\Software\\Q\\New");
    h.CreateKey("HKLM\\Software\\Other");
    h.SetValue("HKLM\\Software\\Q", std::string("x\0y", 3), Value::String("refused"));
  }),
               hive::Error);
  Hive other(dir / "hive.sqlite");
  for (Hive* reader : {&h, &other}) {
    EXPECT_EQ(reader->GetValue("HKLM\\Software\\Q", "Kept"), Value::String("before"));
    EXPECT_FALSE(reader->KeyExists("HKLM\\Software\\Other"));
  }
  h.WriteTogether([&] {
    h.SetValue("HKLM\\Software\\Q", "Kept", Value::String("changed"));
    h.WriteTogether([&] { h.CreateKey("HKLM\\Software\\Other"); });
  });
  Hive after(dir / "hive.sqlite");
  EXPECT_EQ(after.GetValue("HKLM\\Software\\Q", "Kept"), Value::String("changed"));
  EXPECT_TRUE(after.KeyExists("HKLM\\Software\\Other"));
}

namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// The hive holds the password in plain until the next start: it is made
// 0640 in a 0750 folder whatever the umask, and a looser hive or folder is
// tightened when it is next opened, for reading or writing; tighter stays.
TEST(Hive, OtherAccountsCannotReadTheHive) {
  struct Row {
    const char* why;
    mode_t folderBefore;  // 0: the folder is missing
    mode_t hiveBefore;    // 0: no hive yet
    bool onlyRead;
    mode_t folderAfter, hiveAfter;
  } rows[] = {
      {"a new prefix", 0, 0, false, 0750, 0640},
      {"a new hive in an open folder", 0755, 0, false, 0750, 0640},
      {"a hive left readable to all", 0755, 0644, false, 0750, 0640},
      {"a hive anyone may write", 0777, 0666, false, 0750, 0640},
      {"a hive left readable, only read", 0755, 0644, true, 0750, 0640},
      {"a folder that hands down its group", 02775, 0664, false, 02750, 0640},
      {"closer than asked", 0700, 0600, false, 0700, 0600},
  };
  const mode_t umaskBefore = ::umask(0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    testsupport::TempDir dir;
    const auto folder = dir / "prefix";
    const auto file = folder / "hive.sqlite";
    if (r.folderBefore) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), r.folderBefore), 0);
    }
    if (r.hiveBefore) {
      Hive(file).SetValue("HKLM\\Software\\Q", "POP3ServerPassword", Value::String("secret"));
      ASSERT_EQ(::chmod(file.c_str(), r.hiveBefore), 0);
      ASSERT_EQ(::chmod(folder.c_str(), r.folderBefore), 0);
    }
    Hive h(file);
    if (r.onlyRead)
      EXPECT_EQ(h.GetValue("HKLM\\Software\\Q", "POP3ServerPassword")->text, "secret");
    else
      h.SetValue("HKLM\\Software\\Q", "POP3ServerPassword", Value::String("secret"));
    EXPECT_EQ(ModeOf(folder), r.folderAfter);
    EXPECT_EQ(ModeOf(file), r.hiveAfter);
  }
  ::umask(umaskBefore);
}

// SQLite's rollback journal beside the hive holds the old pages, the old
// password among them: it is no looser than the hive.
TEST(Hive, TheJournalIsNoLooserThanTheHive) {
  testsupport::TempDir dir;
  Hive h(dir / "hive.sqlite");
  h.SetValue("HKLM\\Software\\Q", "POP3ServerPassword", Value::String("old secret"));
  const auto journal = dir / "hive.sqlite-journal";
  mode_t seen = 07777;
  h.WriteTogether([&] {
    h.SetValue("HKLM\\Software\\Q", "POP3ServerPassword", Value::String("new secret"));
    ASSERT_TRUE(std::filesystem::exists(journal));
    seen = ModeOf(journal);
  });
  EXPECT_EQ(seen & ~0640u, 0u) << std::oct << seen;
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// The web pages' account reads the hive through its group, as the README
// tells the administrator to set it up; an account outside the group
// cannot, and is told so rather than handed an empty hive.
TEST(Hive, TheGroupReadsTheHiveAndNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as other accounts needs root";
  const auto group = platformtest::SecondGroup();
  ASSERT_TRUE(group);
  testsupport::TempDir dir;
  const auto folder = dir / "prefix";
  const auto file = folder / "hive.sqlite";
  Hive(file).SetValue("HKLM\\Software\\Q", "POP3ServerPassword", Value::String("secret"));
  ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), *group), 0);
  ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), *group), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto before = testsupport::FolderState(folder);
  for (const auto access : {Hive::Access::kReadWrite, Hive::Access::kReadOnly}) {
    SCOPED_TRACE(access == Hive::Access::kReadOnly ? "for reading only"
                                                   : "for reading and writing");
    auto read = [&] {
      std::string report;
      try {
        auto v = Hive(file, access).GetValue("HKLM\\Software\\Q", "POP3ServerPassword");
        report = v ? "read " + v->text : "empty";
      } catch (const hive::Error& e) {
        report = std::string("refused: ") + e.what();
      }
      return report;
    };
    const uid_t other = platformtest::kOtherAccount;
    EXPECT_EQ(platformtest::RunAs(other, other, {*group}, read), "read secret");
    const auto outsider = platformtest::RunAs(other, other, {}, read);
    EXPECT_EQ(outsider.find("secret"), std::string::npos) << outsider;
    EXPECT_EQ(outsider.rfind("refused: cannot open the hive", 0), 0u) << outsider;
    EXPECT_NE(outsider.find("Permission denied"), std::string::npos) << outsider;
    // The reader changed nothing: the rights are as the administrator set
    // them, and no file was left beside the hive.
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(ModeOf(folder), 0750u);
    EXPECT_EQ(testsupport::FolderState(folder), before);
  }
}

// Without any of the variables there is no prefix, rather than one in a
// folder that every account may write.
TEST(Hive, WithoutHomeThereIsNoPrefix) {
  testsupport::ScopedEnv prefix("QUILLPOST_PREFIX", "");
  testsupport::ScopedEnv data("XDG_DATA_HOME", "");
  {
    testsupport::ScopedEnv home("HOME", "/home/elsewhere");
    EXPECT_EQ(Hive::PrefixFolder(), "/home/elsewhere/.local/share/quillpost3");
  }
  testsupport::ScopedEnv home("HOME", "");
  EXPECT_THROW(Hive::PrefixFolder(), hive::Error);
  EXPECT_THROW(Hive::Default(), hive::Error);
}
