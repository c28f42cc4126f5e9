// The one reader of the settings key over a real hive: every kind of row
// by its rule, through the library object as the program reads and through
// the hive opened for reading only as the display page reads; the values
// beyond the window's; and the page and the program's start-up agreeing on
// the same hive.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/create.h"
#include "hive/hive.h"
#include "intake/program.h"
#include "msgbox/msgbox.h"
#include "quillpostdll/activex.h"
#include "settings/extra.h"
#include "settings/memory_form.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "site.h"
#include "testsupport/prefix.h"

namespace {

using settings::ExtraRow;
using settings::ExtraValue;
using settings::Row;

constexpr std::string_view kKey = "HKLM\\Software\\Quillpost3";

void Put(std::string_view name, const std::optional<hive::Value>& value) {
  if (value)
    hive::Hive::Default().SetValue(kKey, name, *value);
  else
    hive::Hive::Default().DeleteValue(kKey, name);
}

hive::Value Sz(std::string text, hive::ValueType type = hive::ValueType::String) {
  return hive::Value::String(std::move(text), type);
}

// Reads through both ways the program and the page have.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RegisterServer("libQuillpostDLL.so"));
    library_ = automation::CreateObject(quillpostdll::kProgId);
  }
  // The program's reader and the page's, over the hive as it is now.
  template <typename Read>
  void BothWays(Read read) {
    read(settings::Store(*library_), "through myRegRead");
    hive::Hive readOnly(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
    read(settings::Store(readOnly), "from the hive read-only");
  }

  testsupport::TempPrefix prefix_;
  automation::ObjectPtr library_;
};

// What a window row reads as: its text, or "checked"/"unchecked".
std::string ReadAs(const settings::Store& store, const settings::Setting& row) {
  if (row.control == settings::Control::Check) return store.Checked(row) ? "checked" : "unchecked";
  return store.Text(row);
}

TEST_F(StoreTest, EveryKindOfWindowRowByItsRule) {
  struct Case {
    const settings::Setting& row;
    std::optional<hive::Value> stored;  // nullopt: missing
    const char* expected;
  };
  const Case cases[] = {
      // Text as stored.
      {Row("POP3ServerHost"), Sz("pop.example.jp"), "pop.example.jp"},
      {Row("POP3ServerHost"), std::nullopt, ""},
      {Row("POP3ServerHost"), Sz(" spaced "), " spaced "},
      // A list loads as stored: cleaning is Save's.
      {Row("NoSaveMailHeader"), Sz("To : CC"), "To : CC"},
      // Numeric with the box's Tag: the port from 2 to 65534.
      {Row("POP3ServerPort"), Sz("995"), "995"},
      {Row("POP3ServerPort"), Sz("65534"), "65534"},
      {Row("POP3ServerPort"), Sz("65535"), "110"},
      {Row("POP3ServerPort"), Sz("1"), "110"},
      {Row("POP3ServerPort"), Sz("pop3"), "110"},
      {Row("POP3ServerPort"), std::nullopt, "110"},
      {Row("POP3ServerPort"), hive::Value::DWord(995), "995"},
      // The interval has no Tag: what is not a positive integer is empty.
      {Row("POP3Interval"), Sz("5"), "5"},
      {Row("POP3Interval"), Sz("0"), ""},
      {Row("POP3Interval"), Sz("-3"), ""},
      {Row("POP3Interval"), Sz("soon"), ""},
      // The Tag for an empty text only.
      {Row("thisisTitle"), Sz("桜の日記"), "桜の日記"},
      {Row("thisisTitle"), Sz(""), "Web日記です"},
      {Row("thisisTitle"), std::nullopt, "Web日記です"},
      {Row("thisisTitle"), Sz(" "), " "},
      // Numeric in lower case, else the Tag.
      {Row("RSSListMax"), Sz("15"), "15"},
      {Row("RSSListMax"), Sz("1E2"), "1e2"},
      {Row("RSSListMax"), Sz("fifteen"), "0"},
      // Narrowed first.
      {Row("ResMaxSize"), Sz("２０００"), "2000"},
      {Row("ResMaxSize"), Sz("many"), "0"},
      {Row("AlertMailInterval"), std::nullopt, "30"},
      // Check boxes: checked only for "1", or unchecked only for "0".
      {Row("AllowHTMLMail"), Sz("1"), "checked"},
      {Row("AllowHTMLMail"), Sz("0"), "unchecked"},
      {Row("AllowHTMLMail"), Sz("yes"), "unchecked"},
      {Row("AllowHTMLMail"), Sz(" 1"), "unchecked"},
      {Row("AllowHTMLMail"), std::nullopt, "unchecked"},
      {Row("AllowHTMLMail"), hive::Value::DWord(1), "checked"},
      {Row("AllowRes"), std::nullopt, "checked"},
      {Row("AllowRes"), Sz("0"), "unchecked"},
      {Row("AllowRes"), Sz("no"), "checked"},
      // The password flag as read; the password as stored (the password
      // step decrypts it).
      {Row("POP3ServerPasswordFlg"), Sz("1"), "1"},
      {Row("POP3ServerPasswordFlg"), std::nullopt, ""},
      {Row("POP3ServerPassword"), Sz("c2VhbGVk"), "c2VhbGVk"},
      // The header prefix, "M_" when empty.
      {Row("preHeaderName"), std::nullopt, "M_"},
      {Row("preHeaderName"), Sz("X_"), "X_"},
      // The counter: an integer of 0 or more, else Label14's Tag.
      {Row("AttachFileID"), Sz("57"), "57"},
      {Row("AttachFileID"), Sz("0"), "0"},
      {Row("AttachFileID"), Sz("-1"), "0"},
      {Row("AttachFileID"), Sz("many"), "0"},
      {Row("AttachFileID"), std::nullopt, "0"},
      // Values of other kinds read as RegRead gives them: numbers in
      // decimal (a DWORD as a signed number), lists and bytes as missing.
      {Row("AttachFileURL"), hive::Value::DWord(0xFFFFFFFFu), "-1"},
      {Row("AttachFileURL"), hive::Value::QWord(1ull << 40), "1099511627776"},
      {Row("SaveXMLFile"), Sz("/srv/diary.xml", hive::ValueType::ExpandString), "/srv/diary.xml"},
      {Row("thisisTitle"), hive::Value::Multi({"a", "b"}), "Web日記です"},
      {Row("AttachFileDir"), hive::Value::Binary({0x41, 0x42}), ""},
  };
  for (const auto& c : cases) {
    Put(c.row.name, c.stored);
    BothWays([&](const settings::Store& store, const char* way) {
      EXPECT_EQ(ReadAs(store, c.row), c.expected) << c.row.name << " " << way;
    });
  }
}

TEST_F(StoreTest, ACheckBoxIsNoTextAndATextNoCheckBox) {
  const settings::Store store(*library_);
  EXPECT_THROW(store.Checked(Row("POP3ServerHost")), std::logic_error);
  EXPECT_THROW(store.Text(Row("AllowRes")), std::logic_error);
}

// Missing, valid and invalid texts of each value beyond the window's.
TEST_F(StoreTest, ValuesBeyondTheWindowByTheirRules) {
  struct Case {
    std::string_view name;
    std::optional<hive::Value> stored;
    ExtraValue expected;
  };
  const Case cases[] = {
      {"KeepPhotoMetadata", std::nullopt, {"0"}},
      {"KeepPhotoMetadata", Sz("1"), {"1"}},
      {"KeepPhotoMetadata", Sz("0"), {"0"}},
      {"KeepPhotoMetadata", Sz("yes"), {"0"}},  // any other text strips
      {"KeepPhotoMetadata", Sz("1 "), {"0"}},
      {"KeepPhotoMetadata", hive::Value::DWord(1), {"1"}},
      {"POP3SenderCheck", std::nullopt, {"1"}},
      {"POP3SenderCheck", Sz(""), {"1"}},
      {"POP3SenderCheck", Sz("0"), {"0"}},
      {"POP3SenderCheck", Sz("1"), {"1"}},
      {"POP3SenderCheck", Sz("2"), {"2"}},
      {"POP3SenderCheck", Sz(" 2\t"), {"2"}},
      {"POP3SenderCheck", Sz("3"), {"3", false}},
      {"POP3SenderCheck", Sz("strict"), {"strict", false}},
      {"POP3AuthServID", std::nullopt, {""}},
      {"POP3AuthServID", Sz("mx.example.net"), {"mx.example.net"}},
  };
  for (const auto& c : cases) {
    const settings::ExtraSetting* row = settings::FindExtraSetting(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    Put(c.name, c.stored);
    BothWays([&](const settings::Store& store, const char* way) {
      const ExtraValue got = store.Extra(*row);
      EXPECT_EQ(got.text, c.expected.text) << c.name << " " << way;
      EXPECT_EQ(got.valid, c.expected.valid) << c.name << " " << way;
    });
  }
}

// What start-up keeps for the passes: every value read at once, each at
// its default before.
TEST_F(StoreTest, ExtraSettingsHoldWhatWasReadAndDefaultsBefore) {
  const settings::ExtraSettings before;
  EXPECT_FALSE(before[ExtraRow("KeepPhotoMetadata")].on());
  EXPECT_EQ(before[ExtraRow("POP3SenderCheck")].text, "1");
  EXPECT_EQ(before[ExtraRow("POP3AuthServID")].text, "");

  Put("KeepPhotoMetadata", Sz("1"));
  Put("POP3SenderCheck", Sz("4"));
  Put("POP3AuthServID", Sz("mx.example.net"));
  const auto read = settings::ExtraSettings::Read(settings::Store(*library_));
  EXPECT_TRUE(read[ExtraRow("KeepPhotoMetadata")].on());
  EXPECT_EQ(read[ExtraRow("POP3SenderCheck")], (ExtraValue{"4", false}));
  EXPECT_EQ(read[ExtraRow("POP3AuthServID")].text, "mx.example.net");

  const settings::ExtraSetting copy = ExtraRow("POP3AuthServID");
  EXPECT_THROW(read[copy], std::logic_error);  // only the table's own rows
}

// The page never makes or changes the hive: a hive that is not there
// raises for it, where the program's myRegRead reads nothing.
TEST_F(StoreTest, TheReadOnlyReaderRaisesForAMissingHiveAndLeavesItMissing) {
  std::filesystem::remove(hive::Hive::DefaultFile());
  ASSERT_FALSE(std::filesystem::exists(hive::Hive::DefaultFile()));
  hive::Hive readOnly(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
  EXPECT_THROW(settings::Store(readOnly).Text(Row("SaveXMLFile")), hive::Error);
  EXPECT_FALSE(std::filesystem::exists(hive::Hive::DefaultFile()));
}

// The page and the program read one hive: what the page shows is what the
// program's start-up put into its window. Each filling holds the values the
// page reads, plain, defaulted and of odd kinds.
class PageAndProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib :
         {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"})
      ASSERT_TRUE(testsupport::RegisterServer(lib)) << lib;
    previous_ = msgbox::SetPresenter([this](const std::string& title, const std::string& text) {
      shown_.push_back(title + ": " + text);
    });
  }
  void TearDown() override { msgbox::SetPresenter(previous_); }

  testsupport::TempPrefix prefix_;
  testsupport::TempDataHome keys_{"qp-keys"};
  std::vector<std::string> shown_;

 private:
  msgbox::Presenter previous_;
};

TEST_F(PageAndProgramTest, ReadTheSameValuesFromTheSameHive) {
  const std::string published = (prefix_ / "pictures").string();
  std::filesystem::create_directories(published);
  struct Filling {
    const char* what;
    std::vector<std::pair<const char*, std::optional<hive::Value>>> values;
    const char* title;   // what both show
    const char* prefix;  // the header prefix both use
    bool allowHtml;
  };
  const Filling fillings[] = {
      {"plain texts",
       {{"thisisTitle", Sz("桜の日記")},
        {"SaveXMLFile", Sz("/srv/diary/diary.xml")},
        {"RSSSavePath", Sz("/srv/diary/rss.xml")},
        {"AttachFileDir", Sz(published)},
        {"AttachFileURL", Sz("http://diary.example.jp/pictures/")},
        {"preHeaderName", Sz("X_")},
        {"ImageExtentions", Sz("jpg, .PNG,,gif")},
        {"AllowHTMLMail", Sz("1")}},
       "桜の日記",
       "X_",
       true},
      {"defaults",
       {{"thisisTitle", Sz("")},
        {"SaveXMLFile", std::nullopt},
        {"RSSSavePath", std::nullopt},
        {"AttachFileDir", std::nullopt},
        {"AttachFileURL", std::nullopt},
        {"preHeaderName", std::nullopt},
        {"ImageExtentions", std::nullopt},
        {"AllowHTMLMail", Sz("yes")}},
       "Web日記です",
       "M_",
       false},
      {"other kinds",
       {{"thisisTitle", hive::Value::Multi({"a", "b"})},
        {"SaveXMLFile", Sz("/srv/diary/diary.xml", hive::ValueType::ExpandString)},
        {"RSSSavePath", hive::Value::QWord(1ull << 40)},
        {"AttachFileDir", Sz(published)},
        {"AttachFileURL", hive::Value::DWord(0xFFFFFFFFu)},
        {"preHeaderName", hive::Value::Binary({0x58, 0x5F})},
        {"ImageExtentions", Sz("ＪＰＧ")},
        {"AllowHTMLMail", hive::Value::DWord(1)}},
       "Web日記です",
       "M_",
       true},
  };
  for (const auto& f : fillings) {
    SCOPED_TRACE(f.what);
    for (const auto& [name, value] : f.values) Put(name, value);
    // The page first: start-up writes the default header prefix back.
    const web::Site site = web::ReadSite();

    settings::MemoryForm form;
    intake::Program program(form);
    try {
      program.Load();
    } catch (const settings::ProgramEnded&) {
      FAIL() << "start-up ended the program";
    }
    EXPECT_TRUE(shown_.empty()) << shown_.front();

    using namespace settings;
    EXPECT_EQ(site.title, f.title);
    EXPECT_EQ(site.title, form.Text(box::thisisTitle));
    EXPECT_EQ(site.diaryFile, form.Text(box::SaveXMLFile));
    EXPECT_EQ(site.feedFile, form.Text(box::RSSSavePath));
    EXPECT_EQ(site.attachFileDir, form.Text(box::AttachFileDir));
    EXPECT_EQ(site.attachFileUrl, form.Text(box::AttachFileURL));
    EXPECT_EQ(site.headerPrefix, f.prefix);
    EXPECT_EQ(site.headerPrefix, program.headerPrefix());
    EXPECT_EQ(site.imageExtensions, web::ExtensionList(form.Text(box::ImageExtentions)));
    EXPECT_EQ(site.allowHtml, f.allowHtml);
    EXPECT_EQ(site.allowHtml, form.Checked(Row("AllowHTMLMail").number));
  }
}

}  // namespace
