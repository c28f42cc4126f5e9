#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
