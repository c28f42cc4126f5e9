// Start-up and shutdown against a real hive in a prefix of their own, with
// the real library and the real components registered there.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "automation/create.h"
#include "automation/error.h"
#include "hive/hive.h"
#include "intake/program.h"
#include "msgbox/msgbox.h"
#include "quillpostdll/activex.h"
#include "registry/shell.h"
#include "sealbox/sealbox.h"
#include "settings/design.h"
#include "settings/memory_form.h"
#include "settings/password.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "testsupport/prefix.h"

namespace {

using settings::MemoryForm;

constexpr char kKey[] = "HKLM\\Software\\Quillpost3";

void Set(const std::string& name, const std::string& value) {
  registry::RegWrite(std::string(kKey) + "\\" + name, value);
}

std::optional<std::string> Stored(std::string_view name) {
  auto v = hive::Hive::Default().GetValue(kKey, name);
  if (!v) return std::nullopt;
  return v->text;
}

// A fresh settings key; the class registrations under HKCR stay.
void ClearKey() { hive::Hive::Default().DeleteKey(kKey); }

// A fresh key with one value, or none when it is missing.
void KeyWithOnly(const std::string& name, const std::optional<std::string>& value) {
  ClearKey();
  if (value) Set(name, *value);
}

std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> values;
  for (auto& [name, value] : hive::Hive::Default().Values(kKey)) values[name] = value.text;
  return values;
}

// Runs the Load event; true when it ended the program.
bool Start(intake::Program& program) {
  try {
    program.Load();
    return false;
  } catch (const settings::ProgramEnded&) {
    return true;
  }
}

// What a value's control shows: the text, "checked"/"unchecked", or the caption.
std::string Shown(const MemoryForm& form, std::string_view name) {
  const settings::Setting* row = settings::FindSetting(name);
  if (!row) throw std::logic_error("no value " + std::string(name));
  switch (row->control) {
    case settings::Control::Text:
      return form.Text(row->number);
    case settings::Control::Check:
      return form.Checked(row->number) ? "checked" : "unchecked";
    case settings::Control::Label:
      return form.LabelCaption(row->number);
    case settings::Control::None:
      break;
  }
  throw std::logic_error(std::string(name) + " has no control");
}

// "yyyy/mm/dd hh:mm" in Japan (UTC+9), the minutes from now.
std::string JapanMinutesFromNow(int minutes) {
  const std::time_t t = std::time(nullptr) + 9 * 3600 + minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

const std::vector<std::string> kAllServers = {"libQuillpostDLL.so", "libbasp21.so",
                                              "libletterwise.so", "libsealbox.so"};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    previousPresenter_ =
        msgbox::SetPresenter([this](const std::string& title, const std::string& text) {
          shown_.emplace_back(title, text);
        });
    RegisterAll();
  }
  void TearDown() override { msgbox::SetPresenter(previousPresenter_); }

  static void Register(const std::vector<std::string>& servers) {
    for (const auto& s : servers) ASSERT_TRUE(testsupport::RegisterServer(s)) << s;
  }
  static void RegisterAll() { Register(kAllServers); }

  testsupport::TempPrefix prefix_;
  // The encryption key belongs to the account's data folder; keep it in the test's own.
  testsupport::TempDataHome keys_{"qp-keys"};
  std::vector<std::pair<std::string, std::string>> shown_;

 private:
  msgbox::Presenter previousPresenter_;
};

TEST_F(Startup, CanCreateObjectOnlyForRegisteredClasses) {
  EXPECT_TRUE(intake::CanCreateObject("QuillpostDLL.ActiveX"));
  EXPECT_TRUE(intake::CanCreateObject("basp21"));  // ProgIDs have no case
  EXPECT_TRUE(intake::CanCreateObject("Letterwise.Letterwise_Class"));
  EXPECT_TRUE(intake::CanCreateObject("WScript.Shell"));
  EXPECT_FALSE(intake::CanCreateObject("Nothing.Here"));
  EXPECT_FALSE(intake::CanCreateObject(""));
  ASSERT_TRUE(testsupport::UnregisterServer("libsealbox.so"));
  EXPECT_FALSE(intake::CanCreateObject("Sealbox.Encrypt"));
}

// All components present and nothing under the settings key: every control
// gets its default, and only "M_" is written back.
TEST_F(Startup, EmptyKeyGivesEveryDefault) {
  MemoryForm form;
  intake::Program program(form);
  ASSERT_FALSE(Start(program));

  EXPECT_TRUE(shown_.empty());
  for (int n = 1; n <= settings::design::kTextBoxes; ++n) {
    std::string expected;
    switch (n) {
      case 6:
        expected = "110";
        break;
      case 19:
        expected = "Web日記です";
        break;
      case 20:
        expected = "http://localhost/Quillpost3/display.asp";
        break;
      case 23:
        expected = "0";
        break;
      case 24:
        expected = "30";
        break;
      case 25:
        expected = "0";
        break;
      case 26:
        expected = "0";
        break;
    }
    EXPECT_EQ(form.Text(n), expected) << "Text" << n;
  }
  for (int n = 1; n <= settings::design::kCheckBoxes; ++n)
    EXPECT_EQ(form.Checked(n), n == 3) << "Check" << n;
  EXPECT_EQ(form.LabelCaption(8), "0");
  EXPECT_EQ(form.LabelCaption(14), "0");
  // Never its design name: no pass will come, and Label16 says so.
  EXPECT_EQ(form.LabelCaption(16), "メールの確認はしません(POP3Interval が正の数ではありません)");
  EXPECT_FALSE(form.TimerEnabled());
  EXPECT_EQ(program.tickCounter(), 0);
  EXPECT_EQ(program.pollingInterval(), 0);
  EXPECT_EQ(program.headerPrefix(), "M_");
  EXPECT_TRUE(program.counterLoaded());
  // The password step decrypted the empty text and wrote nothing.
  EXPECT_EQ((Snapshot()), (std::map<std::string, std::string>{{"preHeaderName", "M_"}}));
  EXPECT_FALSE(form.ended());

  // Closing the window stores the counter shown, and only that.
  form.SetText(1, "edited.example.jp");
  form.SetTimerEnabled(true);
  EXPECT_THROW(program.Unload(), settings::ProgramEnded);
  EXPECT_TRUE(form.ended());
  EXPECT_FALSE(form.TimerEnabled());
  EXPECT_EQ((Snapshot()),
            (std::map<std::string, std::string>{{"preHeaderName", "M_"}, {"AttachFileID", "0"}}));
}

// Each load rule with the cases at its edges: one fresh key per row, the
// value stored (or missing) and what its control shows after start-up.
TEST_F(Startup, LoadRulesAtTheirEdges) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: the value is missing
    const char* shown;
  };
  const Case cases[] = {
      // T: as read, whatever it is.
      {"POP3ServerHost", "ｍａｉｌ.example.jp", "ｍａｉｌ.example.jp"},
      {"SaveXMLFile", "/srv/日記/diary.xml", "/srv/日記/diary.xml"},
      {"NoSaveMailHeader", " Received : X ", " Received : X "},  // cleaned only by Save
      // Tags that no load rule applies.
      {"WebEdit", std::nullopt, ""},
      {"RSSSavePath", std::nullopt, ""},
      // PORT: 2 to 65534, else the Tag; no narrowing at load.
      {"POP3ServerPort", "1", "110"},
      {"POP3ServerPort", "2", "2"},
      {"POP3ServerPort", "65534", "65534"},
      {"POP3ServerPort", "65535", "110"},
      {"POP3ServerPort", " 995 ", " 995 "},
      {"POP3ServerPort", "80.4", "80.4"},
      {"POP3ServerPort", "1.4", "110"},  // its integer value is 1
      {"POP3ServerPort", "abc", "110"},
      {"POP3ServerPort", "１１０", "110"},
      {"POP3ServerPort", "4294967406", "110"},  // too big for 32 bits: breaks the rule
      // T+Tag.
      {"thisisTitle", std::nullopt, "Web日記です"},
      {"thisisTitle", "花見日記", "花見日記"},
      {"thisisTitle", " ", " "},
      {"WebURL", std::nullopt, "http://localhost/Quillpost3/display.asp"},
      {"WebURL", "http://diary.example.jp/display.asp", "http://diary.example.jp/display.asp"},
      // NUM0.
      {"RSSListMax", "ten", "0"},
      {"RSSListMax", "1E2", "1e2"},
      {"RSSListMax", "15", "15"},
      {"RSSListMax", "99999999999", "99999999999"},  // numeric is enough here
      // N+Tag: the narrowed text when numeric.
      {"ResMaxSize", "５０", "50"},
      {"ResMaxSize", "abc", "0"},
      {"ResMaxSize", "-1", "-1"},  // only the field check limits the range
      {"AlertMailInterval", std::nullopt, "30"},
      {"AlertMailInterval", "１５", "15"},
      {"SpamChkUseAgent", "5", "5"},
      {"SpamChkUseAgent", "", "0"},
      // ON1 and OFF0.
      {"AllowHTMLMail", std::nullopt, "unchecked"},
      {"AllowHTMLMail", "1", "checked"},
      {"WebEditSSL", "yes", "unchecked"},
      {"WebEditSSL", " 1", "unchecked"},
      {"SpamChkHTMLTags", "1", "checked"},
      {"AllowRes", std::nullopt, "checked"},
      {"AllowRes", "0", "unchecked"},
      {"AllowRes", "no", "checked"},
      // The counter: a numeric text of 0 or more, as read; else Label14's Tag.
      {"AttachFileID", "57", "57"},
      {"AttachFileID", "0", "0"},
      {"AttachFileID", "12abc", "0"},
      {"AttachFileID", "-3", "0"},
      {"AttachFileID", "4294967296", "0"},  // too big for 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.stored.value_or("(missing)"));
    ClearKey();
    if (c.stored) Set(c.name, *c.stored);
    const auto before = Snapshot();
    MemoryForm form;
    intake::Program program(form);
    ASSERT_FALSE(Start(program));
    EXPECT_EQ(Shown(form, c.name), c.shown);
    // A value that breaks its rule is replaced silently and not written back.
    auto after = Snapshot();
    after.erase("preHeaderName");
    EXPECT_EQ(after, before);
  }
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Startup, PollingIntervalDecidesWhetherTimer1Runs) {
  struct Case {
    std::optional<std::string> stored;
    const char* text7;
    int32_t interval;
    bool timer;
  };
  const Case cases[] = {
      {"5", "5", 5, true},          {" 5 ", " 5 ", 5, true},
      {"2.5", "2.5", 2, true},  // halves to even
      {"1e1", "1e1", 10, true},     {"0", "", 0, false},
      {"0.4", "", 0, false},        {"-5", "", 0, false},
      {"abc", "", 0, false},        {"５", "", 0, false},  // no narrowing at load
      {"3000000000", "", 0, false}, {std::nullopt, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("POP3Interval = " + c.stored.value_or("(missing)"));
    KeyWithOnly("POP3Interval", c.stored);
    MemoryForm form;
    intake::Program program(form);
    const std::string earliest = JapanMinutesFromNow(c.interval);
    ASSERT_FALSE(Start(program));
    const std::string latest = JapanMinutesFromNow(c.interval);
    EXPECT_EQ(form.Text(7), c.text7);
    EXPECT_EQ(program.pollingInterval(), c.interval);
    EXPECT_EQ(form.TimerEnabled(), c.timer);
    EXPECT_EQ(program.tickCounter(), 0);
    EXPECT_EQ(form.LabelCaption(8), "0");
    // Label16 says when the first pass comes: the interval's minutes from now.
    const std::string label16 = form.LabelCaption(16);
    if (c.timer) {
      EXPECT_TRUE(label16 == "次の確認: " + earliest || label16 == "次の確認: " + latest)
          << label16 << " for " << earliest;
    } else {
      EXPECT_EQ(label16, "メールの確認はしません(POP3Interval が正の数ではありません)");
    }
  }
}

// An empty allow-list accepts every sender: start-up warns in a line of its
// own, after the start line. A list, even one that matches nobody, is no
// reason to warn.
TEST_F(Startup, AnEmptyAllowListIsAWarningAtStartUp) {
  const std::string warning =
      "Quillpost3: warning: POP3AllowMailAddress is empty: mail from every sender is recorded\n";
  const struct {
    std::optional<std::string> stored;
    bool warns;
  } cases[] = {{std::nullopt, true}, {"", true}, {"writer@example.jp", false}, {" ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("POP3AllowMailAddress = " + c.stored.value_or("(missing)"));
    KeyWithOnly("POP3AllowMailAddress", c.stored);
    MemoryForm form;
    intake::Program program(form);
    testing::internal::CaptureStderr();
    ASSERT_FALSE(Start(program));
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t start = err.find("Quillpost3: start ");
    ASSERT_NE(start, std::string::npos) << err;
    const size_t at = err.find(warning);
    EXPECT_EQ(at != std::string::npos, c.warns) << err;
    if (c.warns) {
      EXPECT_GT(at, start) << err;
    }
  }
}

TEST_F(Startup, AStoredHeaderPrefixIsKeptAndNothingIsWritten) {
  Set("preHeaderName", "X_");
  const auto before = Snapshot();
  MemoryForm form;
  intake::Program program(form);
  ASSERT_FALSE(Start(program));
  EXPECT_EQ(program.headerPrefix(), "X_");
  EXPECT_EQ(Snapshot(), before);
}

// The values beyond the window's are read once, with the others: a stored
// one as its row reads it, a missing one as its default; a change after
// the start waits for the next one.
TEST_F(Startup, TheValuesBeyondTheWindowAreReadAtStartUp) {
  using settings::ExtraRow;
  using settings::ExtraValue;
  using Stored = std::optional<std::string>;
  const struct Case {
    Stored keep, check, servId;
    ExtraValue keepRead, checkRead, servIdRead;
  } cases[] = {
      {"1", "2", "mx.example.jp", {"1"}, {"2"}, {"mx.example.jp"}},
      {std::nullopt, "0", "mx.example.jp", {"0"}, {"0"}, {"mx.example.jp"}},
      {"1", std::nullopt, "mx.example.jp", {"1"}, {"1"}, {"mx.example.jp"}},
      {"1", "2", std::nullopt, {"1"}, {"2"}, {""}},
      {"yes", "7", "", {"0"}, {"7", false}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep.value_or("-") + " " + c.check.value_or("-") + " " + c.servId.value_or("-"));
    ClearKey();
    for (const auto& [name, value] :
         {std::pair{"KeepPhotoMetadata", c.keep}, std::pair{"POP3SenderCheck", c.check},
          std::pair{"POP3AuthServID", c.servId}})
      if (value) Set(name, *value);
    MemoryForm form;
    intake::Program program(form);
    ASSERT_FALSE(Start(program));
    EXPECT_EQ(program.extra()[ExtraRow("KeepPhotoMetadata")], c.keepRead);
    EXPECT_EQ(program.extra()[ExtraRow("POP3SenderCheck")], c.checkRead);
    EXPECT_EQ(program.extra()[ExtraRow("POP3AuthServID")], c.servIdRead);

    Set("KeepPhotoMetadata", c.keepRead.on() ? "0" : "1");
    EXPECT_EQ(program.extra()[ExtraRow("KeepPhotoMetadata")], c.keepRead);
  }
}

TEST_F(Startup, ExistingFoldersPassSilently) {
  testsupport::TempDir mail("qp-mail"), parts("qp-parts"), published("qp-published");
  Set("BASP21TempDir", mail.path().string());
  Set("BASP21AttachFileTempDir", parts.path().string());
  Set("AttachFileDir", published.path().string() + "/");
  Set("SaveXMLFile", (mail / "no-such-diary.xml").string());  // files are not checked
  MemoryForm form;
  intake::Program program(form);
  ASSERT_FALSE(Start(program));
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(form.Text(4), mail.path().string());
  EXPECT_EQ(form.Text(9), published.path().string() + "/");
}

// A configured folder that is not there ends start-up at its row with its
// message; later rows are not loaded, and before the counter row the stored
// counter is left alone.
TEST_F(Startup, MissingFolderEndsStartUpAtItsRow) {
  testsupport::TempDir existing("qp-folder");
  struct Case {
    const char* value;      // the folder value that names a missing folder
    const char* loaded;     // a value of an earlier row, loaded
    const char* notLoaded;  // a value of a later row, not loaded
  };
  const Case cases[] = {
      {"BASP21TempDir", "POP3ServerHost", "POP3Interval"},
      {"BASP21AttachFileTempDir", "BASP21TempDir", "POP3Interval"},
      {"AttachFileDir", "SaveXMLFile", "AttachFileURL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ClearKey();
    shown_.clear();
    for (const char* folder : {"BASP21TempDir", "BASP21AttachFileTempDir", "AttachFileDir"})
      Set(folder, existing.path().string());
    const std::string missing = (existing / "gone").string();
    Set(c.value, missing);
    Set("POP3ServerHost", "pop.example.jp");
    Set("POP3Interval", "5");
    Set("SaveXMLFile", "/srv/diary.xml");
    Set("AttachFileURL", "http://example.jp/att/");
    Set("AttachFileID", "57");
    MemoryForm form;
    intake::Program program(form);
    ASSERT_TRUE(Start(program));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].first, "Error");
    EXPECT_EQ(shown_[0].second, "「" + missing + "」なディレクトリはないよ");
    EXPECT_EQ(Shown(form, c.value), missing);
    EXPECT_EQ(Shown(form, c.loaded), *Stored(c.loaded));
    EXPECT_EQ(Shown(form, c.notLoaded), "");
    EXPECT_FALSE(program.counterLoaded());
    EXPECT_EQ(Stored("AttachFileID"), "57");
    EXPECT_FALSE(form.TimerEnabled());
  }
}

TEST_F(Startup, CheckPathExistsForFilesAndFolders) {
  testsupport::TempDir dir("qp-paths");
  testsupport::WriteFile(dir / "diary.xml", "<diary/>");
  MemoryForm form;
  intake::Program program(form);
  EXPECT_FALSE(program.CheckPathExists("", true));
  EXPECT_FALSE(program.CheckPathExists("", false));
  EXPECT_TRUE(program.CheckPathExists(dir.path().string(), true));
  EXPECT_TRUE(program.CheckPathExists((dir / "diary.xml").string(), false));
  EXPECT_TRUE(shown_.empty());

  // A folder where a file is wanted ends the program with the file message.
  EXPECT_THROW(program.CheckPathExists(dir.path().string(), false), settings::ProgramEnded);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], (std::pair<std::string, std::string>{
                           "Error", "「" + dir.path().string() + "」なファイルはないよ"}));
  shown_.clear();
  MemoryForm other;
  intake::Program second(other);
  const std::string file = (dir / "diary.xml").string();
  EXPECT_THROW(second.CheckPathExists(file, true), settings::ProgramEnded);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].second, "「" + file + "」なディレクトリはないよ");
}

// A component that is not registered ends start-up with its message before
// any setting is loaded; the stored counter stays as it was.
TEST_F(Startup, MissingComponentEndsStartUpWithItsMessage) {
  struct Case {
    std::vector<std::string> registered;
    const char* message;
  };
  const Case cases[] = {
      {{"libQuillpostDLL.so", "libletterwise.so", "libsealbox.so"},
       "本プログラムには BASP21 が必要です"},
      {{"libQuillpostDLL.so", "libbasp21.so"},  // Sealbox is not tested then
       "本プログラムには Letterwise.dll が必要です\r\n(components/letterwise)"},
      {{"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so"},
       "本プログラムには Sealbox.dll が必要です\r\n(components/sealbox)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::TempPrefix fresh;
    Register(c.registered);
    shown_.clear();
    Set("AttachFileID", "57");
    Set("POP3ServerHost", "pop.example.jp");
    MemoryForm form;
    intake::Program program(form);
    ASSERT_TRUE(Start(program));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].first, "Error");
    EXPECT_EQ(shown_[0].second, c.message);
    EXPECT_EQ(form.Text(1), "");
    EXPECT_EQ(form.LabelCaption(14), "Label14");
    EXPECT_FALSE(form.TimerEnabled());
    EXPECT_EQ((Snapshot()), (std::map<std::string, std::string>{
                                {"AttachFileID", "57"}, {"POP3ServerHost", "pop.example.jp"}}));
  }
}

// The library is created without a check first: when it is missing, the
// error of the creation reaches the caller and no box is shown.
TEST_F(Startup, MissingLibraryRaises) {
  ASSERT_TRUE(testsupport::UnregisterServer("libQuillpostDLL.so"));
  MemoryForm form;
  intake::Program program(form);
  try {
    program.Load();
    FAIL() << "start-up went on without the library";
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.code(), automation::kCannotCreateObject);
    EXPECT_NE(e.description().find("QuillpostDLL.ActiveX"), std::string::npos) << e.description();
  }
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(form.ended());
}

// Fin and the close button store the counter shown and nothing else.
TEST_F(Startup, SaveCounterAndQuitStoresTheShownCounter) {
  Set("AttachFileID", "41");
  Set("POP3ServerHost", "pop.example.jp");
  MemoryForm form;
  intake::Program program(form);
  ASSERT_FALSE(Start(program));
  EXPECT_EQ(form.LabelCaption(14), "41");
  form.SetLabelCaption(14, "43");
  form.SetText(1, "other.example.jp");
  EXPECT_THROW(program.SaveCounterAndQuit(), settings::ProgramEnded);
  EXPECT_EQ(Stored("AttachFileID"), "43");
  EXPECT_EQ(Stored("POP3ServerHost"), "pop.example.jp");
  EXPECT_FALSE(form.TimerEnabled());
}

// The stored password through its states: none, plain after Save, encrypted
// after the next start, and plain again after the next Save.
// Fin and closing the window say on standard error that the program ends
// and which counter it stored, as a signal's end does; only once the counter
// is stored, so a refused store never reads as done.
TEST_F(Startup, FinAndClosingTheWindowEndWithAStopLineOnceTheCounterIsStored) {
  const struct {
    const char* what;
    void (intake::Program::*end)();
  } cases[] = {{"Fin", &intake::Program::Fin}, {"the window was closed", &intake::Program::Unload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearKey();
    Set("AttachFileID", "41");
    MemoryForm form;
    intake::Program program(form);
    ASSERT_FALSE(Start(program));
    form.SetLabelCaption(14, "44");
    testing::internal::CaptureStderr();
    EXPECT_THROW((program.*c.end)(), settings::ProgramEnded);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        err, "Quillpost3: stop [0-9/]+ [0-9:]+: " + std::string(c.what) + "; counter 44 stored\n"))
        << err;
    EXPECT_EQ(Stored("AttachFileID"), "44");

    // A hive that refuses the write: the error ends the program, no stop line.
    MemoryForm refusedForm;
    intake::Program refused(refusedForm);
    ASSERT_FALSE(Start(refused));
    testing::internal::CaptureStderr();
    {
      testsupport::ScopedEnv prefix("QUILLPOST_PREFIX", "/proc/quillpost3-refused");
      EXPECT_THROW((refused.*c.end)(), automation::Error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Settings loaded again while the program runs (a Save that keeps what
// another writer stored) show in every control what a start over the same
// key would show, and nothing is written; the counter, the header prefix,
// the polling and the folders of the run stay as they are.
TEST_F(Startup, ReloadShowsWhatAStartWouldAndWritesNothing) {
  Set("POP3Interval", "5");
  Set("preHeaderName", "X_");
  Set("AttachFileID", "41");
  MemoryForm running;
  intake::Program program(running);
  ASSERT_FALSE(Start(program));
  running.SetLabelCaption(14, "44");  // the counter as the run has moved it on

  // Another writer changes the key, at the edges of the load rules.
  auto sealbox = automation::CreateObject(sealbox::kProgId);
  const std::pair<const char*, std::string> changed[] = {
      {"POP3ServerHost", "imported.example.jp"},
      {"POP3ServerPort", "65535"},  // loads as the Tag
      {"POP3ServerPassword",
       sealbox
           ->Call("Encrypt", {automation::Variant("imported-pass"),
                              automation::Variant(std::string(settings::kApplicationText))})
           .ToText()},
      {"POP3ServerPasswordFlg", "1"},
      {"POP3Interval", "abc"},
      {"POP3AllowMailAddress", "writer@example.jp"},
      {"RSSListMax", "1E2"},
      {"ResMaxSize", "５０"},
      {"WebEditSSL", "yes"},
      {"AllowRes", "0"},
      {"thisisTitle", ""},
      {"SpamChkUseAgent", "5"},
      {"AttachFileID", "90"},
      {"preHeaderName", "Y_"},
  };
  for (const auto& [name, value] : changed) Set(name, value);
  const auto before = Snapshot();
  auto library = automation::CreateObject(quillpostdll::kProgId);
  settings::ReloadSettings(running, *library);
  EXPECT_EQ(Snapshot(), before) << "a reload writes nothing";

  MemoryForm started;
  intake::Program fresh(started);
  ASSERT_FALSE(Start(fresh));
  for (int n = 1; n <= settings::design::kTextBoxes; ++n)
    EXPECT_EQ(running.Text(n), started.Text(n)) << "Text" << n;
  for (int n = 1; n <= settings::design::kCheckBoxes; ++n)
    EXPECT_EQ(running.Checked(n), started.Checked(n)) << "Check" << n;
  EXPECT_EQ(running.Text(3), "imported-pass");
  EXPECT_EQ(running.Text(7), "");
  EXPECT_EQ(running.LabelCaption(14), "44");
  EXPECT_EQ(program.pollingInterval(), 5);
  EXPECT_EQ(program.headerPrefix(), "X_");
  EXPECT_TRUE(running.TimerEnabled());

  // A plain password stays as stored, still not encrypted; a folder that is
  // not there is shown, not checked: the program goes on.
  Set("POP3ServerPassword", "plain-pass");
  Set("POP3ServerPasswordFlg", "0");
  Set("BASP21TempDir", "/no/such/folder/");
  settings::ReloadSettings(running, *library);
  EXPECT_EQ(running.Text(3), "plain-pass");
  EXPECT_EQ(Stored("POP3ServerPassword"), "plain-pass");
  EXPECT_EQ(running.Text(4), "/no/such/folder/");
  EXPECT_FALSE(running.ended());
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Startup, PasswordCycle) {
  auto startOnce = [](MemoryForm& form) {
    intake::Program program(form);
    ASSERT_FALSE(Start(program));
  };

  // A fresh key: the empty flag is not "0", so the empty text is decrypted
  // and nothing is written.
  MemoryForm fresh;
  startOnce(fresh);
  EXPECT_EQ(fresh.Text(3), "");
  EXPECT_FALSE(Stored("POP3ServerPassword"));
  EXPECT_FALSE(Stored("POP3ServerPasswordFlg"));

  // Save stores the password plain with the flag "0".
  fresh.SetText(3, "s3cret パス");
  settings::SaveSettings(fresh);
  EXPECT_EQ(Stored("POP3ServerPassword"), "s3cret パス");
  EXPECT_EQ(Stored("POP3ServerPasswordFlg"), "0");

  // The next start encrypts it; Text3 holds it plain.
  MemoryForm second;
  startOnce(second);
  EXPECT_EQ(second.Text(3), "s3cret パス");
  EXPECT_EQ(Stored("POP3ServerPasswordFlg"), "1");
  const std::string sealed = Stored("POP3ServerPassword").value_or("");
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos) << sealed;

  // Later starts decrypt and leave the hive as it is.
  const auto before = Snapshot();
  MemoryForm third;
  startOnce(third);
  EXPECT_EQ(third.Text(3), "s3cret パス");
  EXPECT_EQ(Snapshot(), before);

  // Save while encrypted stores the decrypted password plain again, and the
  // start after it encrypts it anew.
  settings::SaveSettings(third);
  EXPECT_EQ(Stored("POP3ServerPassword"), "s3cret パス");
  EXPECT_EQ(Stored("POP3ServerPasswordFlg"), "0");
  MemoryForm fourth;
  startOnce(fourth);
  EXPECT_EQ(fourth.Text(3), "s3cret パス");
  EXPECT_EQ(Stored("POP3ServerPasswordFlg"), "1");
  EXPECT_NE(Stored("POP3ServerPassword").value_or("s3cret パス"), "s3cret パス");
}

TEST_F(Startup, FlagZeroWithAnEmptyPasswordStoresItsEncryption) {
  Set("POP3ServerPasswordFlg", "0");
  MemoryForm form;
  intake::Program program(form);
  ASSERT_FALSE(Start(program));
  EXPECT_EQ(form.Text(3), "");
  EXPECT_EQ(Stored("POP3ServerPasswordFlg"), "1");
  EXPECT_FALSE(Stored("POP3ServerPassword").value_or("").empty());
}

// A text this account cannot decrypt (here a plain password under the flag
// "1") stays in Text3 as read, and nothing is written.
TEST_F(Startup, UndecryptablePasswordStaysAsRead) {
  Set("POP3ServerPassword", "plain-password");
  Set("POP3ServerPasswordFlg", "1");
  const auto before = Snapshot();
  MemoryForm form;
  intake::Program program(form);
  ASSERT_FALSE(Start(program));
  EXPECT_EQ(form.Text(3), "plain-password");
  auto after = Snapshot();
  after.erase("preHeaderName");
  EXPECT_EQ(after, before);
}

// A start under another account, which has its own key: the encrypted text
// cannot be decrypted there, so Text3 holds it as read and nothing is
// written. As root the start runs in a child that has dropped to nobody.
TEST_F(Startup, AnotherAccountCannotDecrypt) {
  Set("preHeaderName", "M_");
  MemoryForm saved;
  saved.SetText(3, "s3cret");
  settings::SaveSettings(saved);
  {
    MemoryForm first;
    intake::Program program(first);
    ASSERT_FALSE(Start(program));
    ASSERT_EQ(first.Text(3), "s3cret");
  }
  const std::string sealed = Stored("POP3ServerPassword").value_or("");
  ASSERT_FALSE(sealed.empty());
  const auto before = Snapshot();

  testsupport::TempDir otherKeys("qp-other-keys");
  chmod(prefix_.path().c_str(), 0755);
  chmod((prefix_ / "hive.sqlite").c_str(), 0644);
  ASSERT_EQ(chown(otherKeys.path().c_str(), 65534, 65534), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(4);
    setenv("XDG_DATA_HOME", otherKeys.path().c_str(), 1);
    setenv("HOME", otherKeys.path().c_str(), 1);
    execl(QP_STARTUP_PROBE, QP_STARTUP_PROBE, static_cast<char*>(nullptr));
    _exit(5);
  }
  close(fds[1]);
  const std::string text3 = testsupport::ReadAllAndClose(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text3, sealed);
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
