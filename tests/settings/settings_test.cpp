// The settings store without start-up: the field words, list cleaning, Save
// against a real hive, the password explanation and the in-memory form.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "automation/error.h"
#include "hive/hive.h"
#include "msgbox/msgbox.h"
#include "registry/shell.h"
#include "settings/design.h"
#include "settings/memory_form.h"
#include "settings/password.h"
#include "settings/settings.h"
#include "testsupport/prefix.h"

namespace {

using settings::MemoryForm;

// Tells a missing value (nullopt) from one stored as empty text, a difference the Save tests rely
// on. The type check does not stop the test: a value of another kind is reported under its name
// and its text is still returned.
std::optional<std::string> Stored(std::string_view name) {
  auto v = hive::Hive::Default().GetValue("HKLM\\Software\\Quillpost3", name);
  if (!v) return std::nullopt;
  EXPECT_EQ(v->type, hive::ValueType::String) << name;
  return v->text;
}

// Collects the message boxes instead of showing them.
class Messages {
 public:
  // SetPresenter hands back the presenter it replaces, which the destructor puts back. The lambda
  // holds this object's address, so the object has to stay where it is for as long as boxes may be
  // shown.
  Messages() {
    previous_ = msgbox::SetPresenter([this](const std::string& title, const std::string& text) {
      shown.emplace_back(title, text);
    });
  }
  ~Messages() { msgbox::SetPresenter(previous_); }
  // Title first, then text, in the order the boxes came up.
  std::vector<std::pair<std::string, std::string>> shown;

 private:
  msgbox::Presenter previous_;
};

TEST(FieldWords, NumericAndIntegerValue) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;  // nullopt: not numeric, or too big for 32 bits
    bool numeric;
  };
  // Blanks around a number are accepted, but anything left over after it is not: "12abc" and the
  // unfinished exponent "1e" both fail. "2147483647.6" rounds to 2147483648, one above the largest
  // 32-bit value, so it is numeric yet has no integer value.
  const Case cases[] = {
      {"12", 12, true},
      {" 12 ", 12, true},
      {"+7", 7, true},
      {"-3", -3, true},
      {"1E2", 100, true},
      {"2.5", 2, true},  // halves go to the even neighbour
      {"3.5", 4, true},
      {"-2.5", -2, true},
      {"80.4", 80, true},
      {".5", 0, true},
      {"2147483647", 2147483647, true},
      {"-2147483648", -2147483648, true},
      {"2147483647.6", std::nullopt, true},  // numeric, but it rounds out of range
      {"99999999999", std::nullopt, true},
      {"", std::nullopt, false},
      {" ", std::nullopt, false},
      {"abc", std::nullopt, false},
      {"12abc", std::nullopt, false},
      {"1e", std::nullopt, false},
      {"１２", std::nullopt, false},  // full-width digits count only after narrowing
      {"1,000", std::nullopt, false},
  };
  // The two functions are checked apart because they may disagree: "99999999999" is numeric and
  // still yields nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(settings::IsNumeric(c.text), c.numeric) << "'" << c.text << "'";
    EXPECT_EQ(settings::IntegerValue(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(FieldWords, NarrowingReplacesFullWidthForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"５０", "50"}, {"１１０", "110"},
      {"－５", "-5"}, {"ＡＢＣ　ｘ", "ABC x"},         // the ideographic space narrows too
      {"110", "110"}, {"Web日記です", "Web日記です"},  // kanji and hiragana have no narrow form
      {"", ""},
  };
  for (const auto& [wide, narrow] : cases) EXPECT_EQ(settings::Narrow(wide), narrow) << wide;
  // The order matters: unnarrowed full-width digits are rejected in the test above, so a field
  // that accepts them has to be narrowed before it is tested.
  EXPECT_TRUE(settings::IsNumeric(settings::Narrow("５０")));
  // Every ASCII character keeps its form, also beside one that is narrowed.
  std::string ascii;
  // Runs from 1 to 0x7E, leaving out NUL and DEL. The bound also keeps c within a signed char.
  for (char c = 1; c < 0x7F; ++c) ascii += c;
  EXPECT_EQ(settings::Narrow(ascii), ascii);
  EXPECT_EQ(settings::Narrow(ascii + "５"), ascii + "5");
}

TEST(TrimListItems, TrimsEveryItemAndKeepsEmptyOnes) {
  struct Case {
    const char* text;
    const char* separator;
    const char* trimmed;
  };
  // Separators are kept one for one, so the item count does not change: " a , , b ," has four
  // items, the second a lone blank and the last nothing, and becomes "a,,b," with both of them
  // empty.
  const Case cases[] = {
      {" JPG , Gif", ",", "JPG,Gif"},
      {"Received : X-Mailer", ":", "Received:X-Mailer"},
      {"a,,b", ",", "a,,b"},
      {" a , , b ,", ",", "a,,b,"},
      {"", ",", ""},
      {"   ", ",", ""},
      {"one item ", ",", "one item"},  // inner spaces stay
      {"a:b , c", ":", "a:b , c"},     // only the given separator splits
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings::TrimListItems(c.text, c.separator), c.trimmed) << "'" << c.text << "'";
}

TEST(Table, HoldsEveryValueOnceInLoadOrder) {
  ASSERT_EQ(settings::kSettings.size(), 36u);
  EXPECT_EQ(settings::kSettings.front().name, "POP3ServerHost");
  EXPECT_EQ(settings::kSettings.back().name, "SpamChkUseAgent");
  std::vector<std::pair<settings::Control, int>> controls;
  for (const auto& row : settings::kSettings) {
    // Compares addresses, not names. Of two rows with the same name a lookup can return just one,
    // so the other row would fail here.
    EXPECT_EQ(settings::FindSetting(row.name), &row) << row.name << " appears twice";
    // Rows without a control have nothing to share and would otherwise be compared with each other
    // by number alone.
    if (row.control == settings::Control::None) continue;
    // The kind is part of the key because numbers are counted per kind: text box 3 and check box 3
    // are different controls.
    std::pair key{row.control, row.number};
    EXPECT_EQ(std::count(controls.begin(), controls.end(), key), 0)
        << row.name << " shares a control";
    controls.push_back(key);
  }
  EXPECT_EQ(settings::FindSetting("AlertMailAddressFrom"), nullptr);  // Text22 holds no setting
}

// Save writes every value from its control by its rule, in one go, and
// cleans the four lists in their boxes.
TEST(SaveSettings, WritesEveryValueByItsRule) {
  testsupport::TempPrefix prefix;
  // These two values are seeded so that the end of the test can show Save left them as they were.
  registry::RegWrite("HKLM\\Software\\Quillpost3\\preHeaderName", "X_");
  registry::RegWrite("HKLM\\Software\\Quillpost3\\AttachFileID", "57");
  MemoryForm form;
  // Each box gets its own text, so a row that reads the wrong box shows up as a mismatch. The list
  // boxes and the title are overwritten just below.
  for (int n = 1; n <= settings::design::kTextBoxes; ++n)
    form.SetText(n, "text " + std::to_string(n));
  form.SetText(11, "Received : X-Mailer");
  form.SetText(12, " Writer@Example.JP , ,b@example.jp");
  form.SetText(13, " JPG , Gif");
  form.SetText(15, "User-Agent, REFERER ");
  form.SetText(19, "花見日記");
  // Odd boxes are checked and even ones are not; the State case below works out its expected value
  // from the same rule.
  for (int n = 1; n <= settings::design::kCheckBoxes; ++n) form.SetChecked(n, n % 2 == 1);
  // Differs from the seeded 57 on purpose: if Save wrote the counter from its label, the stored
  // value would turn into 99.
  form.SetLabelCaption(14, "99");
  Messages messages;

  settings::SaveSettings(form);

  EXPECT_EQ(form.Text(11), "received:x-mailer");
  EXPECT_EQ(form.Text(12), "writer@example.jp,,b@example.jp");
  EXPECT_EQ(form.Text(13), "jpg,gif");
  EXPECT_EQ(form.Text(15), "user-agent,referer");
  int written = 0;
  for (const auto& row : settings::kSettings) {
    auto stored = Stored(row.name);
    switch (row.save) {
      case settings::SaveRule::Text:
        EXPECT_EQ(stored, form.Text(row.number)) << row.name;
        ++written;
        break;
      case settings::SaveRule::List:
        // The box is read after the save, so this compares with the cleaned text, which Save has
        // put back into the box.
        EXPECT_EQ(stored, form.Text(row.number)) << row.name;
        ++written;
        break;
      case settings::SaveRule::State:
        EXPECT_EQ(stored, row.number % 2 == 1 ? "1" : "0") << row.name;
        ++written;
        break;
      case settings::SaveRule::Zero:
        // The expected text does not depend on the form at all, unlike the State rows.
        EXPECT_EQ(stored, "0") << row.name;
        ++written;
        break;
      case settings::SaveRule::Nothing:
        break;
    }
  }
  // Guards against a loop that checks too little: 34 rows are written, and the two seeded values
  // bring the key to the 36 counted below.
  EXPECT_EQ(written, 34);
  EXPECT_EQ(Stored("POP3ServerPassword"), "text 3");  // the plain password
  EXPECT_EQ(Stored("thisisTitle"), "花見日記");
  EXPECT_EQ(Stored("NoSaveMailHeader"), "received:x-mailer");
  EXPECT_EQ(Stored("ImageExtentions"), "jpg,gif");
  // Neither the header prefix nor the counter is Save's to write, nor Text22.
  EXPECT_EQ(Stored("preHeaderName"), "X_");
  EXPECT_EQ(Stored("AttachFileID"), "57");
  // Counts what is really in the key, so an extra value under a name the table does not know would
  // be caught as well.
  EXPECT_EQ(hive::Hive::Default().Values("HKLM\\Software\\Quillpost3").size(), 36u);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first, "保存完了");
  EXPECT_EQ(messages.shown[0].second, "次回起動時(NTサービスなどで)にパスワードは暗号化されます");
}

// An empty window saves empty texts and the unchecked states; an empty list
// stays empty.
TEST(SaveSettings, EmptyBoxesAreStoredEmpty) {
  testsupport::TempPrefix prefix;
  MemoryForm form;
  Messages messages;
  settings::SaveSettings(form);
  EXPECT_EQ(Stored("POP3ServerHost"), "");
  EXPECT_EQ(Stored("NoSaveMailHeader"), "");
  EXPECT_EQ(Stored("POP3ServerPort"), "110");  // the box's design text
  // An unchecked box has to be written as "0" and not left out, because a missing AllowRes is
  // loaded as checked.
  EXPECT_EQ(Stored("AllowRes"), "0");
  EXPECT_EQ(Stored("POP3ServerPasswordFlg"), "0");
  // Missing, not empty: Save does not create the values it has no rule for.
  EXPECT_FALSE(Stored("preHeaderName"));
  EXPECT_FALSE(Stored("AttachFileID"));
  EXPECT_EQ(messages.shown.size(), 1u);
}

// A hive this account may only read refuses the first write: Save raises
// with the registry's reason and does not claim to have saved. As root the
// save runs in a child that has dropped to an ordinary account.
TEST(SaveSettings, RefusedWriteRaisesAndShowsNoSavedMessage) {
  testsupport::TempPrefix prefix;
  // Creates the hive while it can still be written and leaves an old value to compare with at the
  // end.
  registry::RegWrite("HKLM\\Software\\Quillpost3\\POP3ServerHost", "old.example.jp");
  chmod((prefix / "hive.sqlite").c_str(), 0444);
  // The directory is closed too, so that no new file can be created beside the hive. Root is not
  // held back by these permission bits, hence the child below.
  chmod(prefix.path().c_str(), 0555);
  auto child = testsupport::RunInChild(
      [] {
        std::string report;
        // Box titles go into the report in brackets, in sequence with the outcome, because the
        // parent sees just the text the child returns.
        msgbox::SetPresenter(
            [&](const std::string& title, const std::string&) { report += "[" + title + "]"; });
        MemoryForm form;
        form.SetText(1, "new.example.jp");
        try {
          settings::SaveSettings(form);
          report += "saved";
        } catch (const automation::Error& e) {
          report += std::to_string(e.code()) + " " + e.description();
        }
        return report;
      },
      true);
  // The permissions come back before the ASSERT, which leaves the test at once when it fails and
  // would skip them.
  chmod(prefix.path().c_str(), 0755);
  chmod((prefix / "hive.sqlite").c_str(), 0644);
  ASSERT_EQ(child.status, 0);
  const std::string& report = child.out;
  // rfind from position 0 finds the code only at the very start, so a box shown before the error,
  // which would put "[" first, fails this too.
  EXPECT_EQ(report.rfind(std::to_string(automation::kPermissionDenied) + " ", 0), 0u) << report;
  EXPECT_NE(report.find("refused"), std::string::npos) << report;
  EXPECT_EQ(report.find("saved"), std::string::npos) << report;
  EXPECT_EQ(report.find("保存完了"), std::string::npos) << report;
  EXPECT_EQ(Stored("POP3ServerHost"), "old.example.jp");
}

TEST(Counter, StoreWritesTheCaptionOfLabel14) {
  testsupport::TempPrefix prefix;
  MemoryForm form;
  form.SetLabelCaption(14, "43");
  // The counter has its own store function, separate from Save, and the caption is written as it
  // stands.
  settings::StoreAttachmentCounter(form);
  EXPECT_EQ(Stored("AttachFileID"), "43");
}

TEST(MyTextChk, RefillsOnlyAnEmptyBoxFromItsTag) {
  MemoryForm form;
  form.SetText(19, "");
  settings::myTextChk(form, 19);
  EXPECT_EQ(form.Text(19), "Web日記です");
  // A single blank counts as content, so the box keeps it and the Tag is not used.
  form.SetText(19, " ");
  settings::myTextChk(form, 19);
  EXPECT_EQ(form.Text(19), " ");
  form.SetText(7, "");
  settings::myTextChk(form, 7);  // Text7 has no Tag
  EXPECT_EQ(form.Text(7), "");
}

// The pieces join into one string with two line breaks; from the third piece on the text runs
// without a break. 「Save」 occurs three times.
const char kExplanationWithSave[] =
    "パスワードは DPAPI というWindowsNTの仕組みで暗号化されます。\r\n"
    "DPAPI は暗号化した同じユーザアカウントでないと復号できません。\r\n"
    "本プログラムでは「Save」ボタンを押した直後は暗号化されません"
    "本プログラムでは「Save」ボタンを押し、保存した後に本プログラムを起動した最初の時に"
    "パスワードを暗号化処理を行います。"
    "よって、このタイミングで起動するユーザアカウントは実運用環境と同一にしてください。"
    "結局、「Save」ボタンを押した後は、実運用環境として起動してください。って事です。"
    "内部的には、レジストリ「POP3ServerPasswordFlg」が「0」の時に、パスワードを暗号化しています。"
    "「0」でなければ、レジストリから取得したパスワードを復号しています。";

TEST(PasswordExplanation, ExactTextNamingCommand1AsShown) {
  MemoryForm form;
  const std::string text = settings::PasswordExplanation(form);
  EXPECT_EQ(text, kExplanationWithSave);
  size_t breaks = 0;
  // Stepping on by 2 passes over the break just found.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++breaks;
  EXPECT_EQ(breaks, 2u);
  // The first line feed directly follows the first carriage return, so no bare one comes before
  // it.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);

  // The caption is read anew each time, at all three of its places.
  form.SetCommandCaption(1, "保存");
  std::string expected = kExplanationWithSave;
  // Searching again from the same position ends, since the replacement does not contain 「Save」.
  for (size_t at = expected.find("「Save」"); at != std::string::npos;
       at = expected.find("「Save」", at))
    expected.replace(at, std::string("「Save」").size(), "「保存」");
  EXPECT_EQ(settings::PasswordExplanation(form), expected);
  // Makes sure the loop replaced something; otherwise the comparison above would say nothing about
  // the new caption.
  EXPECT_NE(expected, kExplanationWithSave);
}

TEST(MemoryForm, StartsFromTheDesignValuesAndEndsByThrowing) {
  MemoryForm form;
  EXPECT_EQ(form.Text(6), "110");
  EXPECT_EQ(form.Text(26), "0");
  EXPECT_EQ(form.Text(19), "");
  EXPECT_EQ(form.Tag(20), "http://localhost/Quillpost3/display.asp");
  EXPECT_EQ(form.LabelCaption(8), "Label8");
  EXPECT_EQ(form.LabelCaption(14), "Label14");
  EXPECT_EQ(form.LabelCaption(16), "Label16");
  // This Tag is the counter's fallback when the stored value is not an integer of 0 or more.
  EXPECT_EQ(form.LabelTag(14), "0");
  EXPECT_EQ(form.CommandCaption(1), "Save");
  EXPECT_EQ(form.CommandCaption(2), "Fin");
  EXPECT_EQ(form.CommandCaption(3), "パスワードの保存について");
  EXPECT_TRUE(form.TimerEnabled());
  // Controls are numbered from 1, so 0 is out of range just as 27 is, one past the last text box.
  EXPECT_THROW(form.Text(27), std::out_of_range);
  EXPECT_THROW(form.SetChecked(0, true), std::out_of_range);
  EXPECT_FALSE(form.ended());
  // EndProgram does not return: it throws, and the ended mark is still set once the exception has
  // been caught.
  EXPECT_THROW(form.EndProgram(), settings::ProgramEnded);
  EXPECT_TRUE(form.ended());
}

}  // namespace
