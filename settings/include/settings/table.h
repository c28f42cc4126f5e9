// The table of the window's 36 settings: each value's control, how start-up
// loads it and how Save writes it (the values of the settings key beyond
// these are in extra.h). The names of the controls that the program's logic
// reads (box::SaveXMLFile rather than Text8) are derived from it, so a
// control number lives here only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace settings {

inline constexpr std::string_view kSettingsKey = "HKLM\\Software\\Quillpost3\\";

// Where a value lives in the window.
enum class Control {
  None,   // no control: the header prefix, the password flag
  Text,   // Text<n>
  Check,  // Check<n>
  Label,  // the caption of Label<n>
};

// What start-up puts into the control for the text read.
enum class LoadRule {
  T,        // the text as read
  TTag,     // the text as read; the control's Tag when it is empty
  Port,     // the text when numeric with an integer value 2 to 65534; else the Tag
  Minutes,  // the text when numeric with an integer value above 0; else empty
  Num0,     // the text in lower case when numeric; else the Tag
  NTag,     // the narrowed text when that is numeric; else the Tag
  On1,      // checked only for exactly "1"
  Off0,     // unchecked only for exactly "0"
  // Rules that carry a step of start-up after the row (intake runs the step):
  Password,      // T, then the password step
  Folder,        // T, then the box is checked as a folder
  HeaderPrefix,  // no control: "M_" when empty, and "M_" is written back
  Counter,       // LoadAttachmentCounter into the caption
  Flag,          // not loaded: the password step reads it itself
};

// What SaveSettings writes.
enum class SaveRule {
  Text,     // the control's text as shown
  State,    // the check box as "0" or "1"
  List,     // the text after list cleaning with the row's separator
  Zero,     // always "0" (the password flag: Save stores the password plain)
  Nothing,  // not written by Save
};

struct Setting {
  std::string_view name;  // the value name, spelled as stored
  Control control;
  int number;  // n of Text<n>, Check<n>, Label<n>; 0 for none
  LoadRule load;
  SaveRule save;
  // Save's step that writes it, from 1; 0 for SaveRule::Nothing. The order
  // decides what is already stored when the registry refuses a write part
  // of the way through.
  int saveStep = 0;
  std::string_view separator = {};  // for SaveRule::List
};

namespace table_rows {
using C = Control;
using L = LoadRule;
using S = SaveRule;
// The 36 values, in the order start-up loads them; the column after the
// save rule is Save's order.
inline constexpr std::array<Setting, 36> kRows = {{
    {"POP3ServerHost", C::Text, 1, L::T, S::Text, 7},
    {"POP3ServerPort", C::Text, 6, L::Port, S::Text, 12},
    {"POP3ServerUserName", C::Text, 2, L::T, S::Text, 8},
    {"POP3ServerPassword", C::Text, 3, L::Password, S::Text, 9},
    {"POP3ServerPasswordFlg", C::None, 0, L::Flag, S::Zero, 17},
    {"preHeaderName", C::None, 0, L::HeaderPrefix, S::Nothing},
    {"BASP21TempDir", C::Text, 4, L::Folder, S::Text, 10},
    {"BASP21AttachFileTempDir", C::Text, 5, L::Folder, S::Text, 11},
    {"POP3Interval", C::Text, 7, L::Minutes, S::Text, 13},
    {"SaveXMLFile", C::Text, 8, L::T, S::Text, 14},
    {"SaveCommnetXMLFile", C::Text, 14, L::T, S::Text, 15},
    {"AttachFileDir", C::Text, 9, L::Folder, S::Text, 16},
    {"AttachFileURL", C::Text, 10, L::T, S::Text, 18},
    {"NoSaveMailHeader", C::Text, 11, L::T, S::List, 19, ":"},
    {"SaveHTTPReqestHeader", C::Text, 15, L::T, S::List, 22, ","},
    {"POP3AllowMailAddress", C::Text, 12, L::T, S::List, 20, ","},
    {"AttachFileID", C::Label, 14, L::Counter, S::Nothing},
    {"ImageExtentions", C::Text, 13, L::T, S::List, 21, ","},
    {"AllowHTMLMail", C::Check, 1, L::On1, S::State, 23},
    {"AlertMailAddressSMTPServer", C::Text, 16, L::T, S::Text, 5},
    {"AlertMailAddress", C::Text, 17, L::T, S::Text, 6},
    {"WebEdit", C::Text, 18, L::T, S::Text, 24},
    {"WebEditSSL", C::Check, 2, L::On1, S::State, 25},
    {"thisisTitle", C::Text, 19, L::TTag, S::Text, 4},
    {"WebURL", C::Text, 20, L::TTag, S::Text, 3},
    {"RSSSavePath", C::Text, 21, L::T, S::Text, 1},
    {"AllowRes", C::Check, 3, L::Off0, S::State, 26},
    {"RSSListMax", C::Text, 26, L::Num0, S::Text, 2},
    {"SpamChkUseSession", C::Check, 4, L::On1, S::State, 27},
    {"ResMaxSize", C::Text, 23, L::NTag, S::Text, 28},
    {"AlertMailInterval", C::Text, 24, L::NTag, S::Text, 29},
    {"SpamChkReferer", C::Check, 5, L::On1, S::State, 30},
    {"SpamChkSameMsg", C::Check, 6, L::On1, S::State, 31},
    {"SpamChkHiddenFake", C::Check, 7, L::On1, S::State, 32},
    {"SpamChkHTMLTags", C::Check, 8, L::On1, S::State, 33},
    {"SpamChkUseAgent", C::Text, 25, L::NTag, S::Text, 34},
}};
}  // namespace table_rows

inline constexpr const std::array<Setting, 36>& kSettings = table_rows::kRows;

namespace table_rows {
// The row of a value name in a table of rows (exact spelling); nullptr when
// there is none.
template <typename Row, size_t N>
constexpr const Row* Find(const std::array<Row, N>& rows, std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}
// The same for a name that must be there: a name that the table lacks does
// not compile.
template <typename Row, size_t N>
consteval const Row& Named(const std::array<Row, N>& rows, std::string_view name) {
  const Row* row = Find(rows, name);
  if (!row) throw "no such value in the table";
  return *row;
}
}  // namespace table_rows

constexpr const Setting* FindSetting(std::string_view name) {
  return table_rows::Find(kSettings, name);
}
// settings::Row("thisisTitle").
consteval const Setting& Row(std::string_view name) { return table_rows::Named(kSettings, name); }

namespace table_rows {
// The control number of a value; a name that the table lacks, or a value
// held by another kind of control, does not compile.
consteval int NumberOf(std::string_view name, Control control) {
  const Setting& row = Row(name);
  if (row.control != control) throw "no such control in the settings table";
  return row.number;
}

consteval size_t SavedCount() {
  size_t n = 0;
  for (const auto& row : kRows) n += row.save != SaveRule::Nothing;
  return n;
}

// The saved rows by their steps. Every saved row has a step of its own
// from 1 to the number of saved rows, so that none is left out or written
// twice; a table that breaks this does not compile.
consteval std::array<const Setting*, SavedCount()> SaveOrder() {
  std::array<const Setting*, SavedCount()> order{};
  for (const auto& row : kRows) {
    if (row.save == SaveRule::Nothing) {
      if (row.saveStep != 0) throw "a value that Save does not write has a save step";
      continue;
    }
    if (row.saveStep < 1 || static_cast<size_t>(row.saveStep) > order.size())
      throw "a save step outside 1 to the number of saved values";
    if (order[row.saveStep - 1]) throw "two values share a save step";
    order[row.saveStep - 1] = &row;
  }
  return order;
}
}  // namespace table_rows

// The values Save writes, in the order it writes them: every value but the
// header prefix and the counter.
inline constexpr std::array<const Setting*, table_rows::SavedCount()> kSaveOrder =
    table_rows::SaveOrder();
static_assert(kSaveOrder.size() == 34);

// The text boxes, named by the value each holds.
namespace box {
#define QP_BOX(name) inline constexpr int name = table_rows::NumberOf(#name, Control::Text)
QP_BOX(POP3ServerHost);
QP_BOX(POP3ServerPort);
QP_BOX(POP3ServerUserName);
QP_BOX(POP3ServerPassword);
QP_BOX(BASP21TempDir);
QP_BOX(BASP21AttachFileTempDir);
QP_BOX(POP3Interval);
QP_BOX(SaveXMLFile);
QP_BOX(SaveCommnetXMLFile);
QP_BOX(AttachFileDir);
QP_BOX(AttachFileURL);
QP_BOX(NoSaveMailHeader);
QP_BOX(SaveHTTPReqestHeader);
QP_BOX(POP3AllowMailAddress);
QP_BOX(ImageExtentions);
QP_BOX(AlertMailAddressSMTPServer);
QP_BOX(AlertMailAddress);
QP_BOX(WebEdit);
QP_BOX(thisisTitle);
QP_BOX(WebURL);
QP_BOX(RSSSavePath);
QP_BOX(RSSListMax);
QP_BOX(ResMaxSize);
QP_BOX(AlertMailInterval);
QP_BOX(SpamChkUseAgent);
#undef QP_BOX
}  // namespace box

// The labels the logic writes: the counter from the table, and the two
// that show the program's own state.
namespace label {
inline constexpr int AttachFileID = table_rows::NumberOf("AttachFileID", Control::Label);
inline constexpr int TickCounter = 8;     // Label8: the timer's ticks
inline constexpr int ReceiveResult = 16;  // Label16: the result of the last pass
}  // namespace label

// The button the logic names in its texts.
namespace command {
inline constexpr int Save = 1;  // Command1: stores the settings
}  // namespace command

}  // namespace settings
