// The one reader of the settings key: any value by its row, with the row's
// load rule and default, for the program and for the display page alike.
//
// The program reads through myRegRead of the library object, as start-up
// does; the display page reads the hive file itself, opened for reading
// only. Both see a value the same way: a text as stored, a number in
// decimal as RegRead gives it, and the empty text for a missing value or
// one of a kind without a text (a list, bytes).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "automation/object.h"
#include "settings/extra.h"
#include "settings/table.h"

namespace hive {
class Hive;
}

namespace settings {

// The load rules alone, for a text already read. The defaults are the
// design's Tags, which every form carries.
// Text: what start-up puts into the row's box or caption, or keeps for the
// program (the header prefix, "M_" when empty; the password flag as read;
// the password as stored, before the password step decrypts it). A Check
// row raises std::logic_error.
std::string LoadedText(const Setting& row, std::string_view stored);
// Check rows only: the state of the box. Any other row raises
// std::logic_error.
bool LoadedCheck(const Setting& row, std::string_view stored);
ExtraValue LoadedExtra(const ExtraSetting& row, std::string_view stored);

class Store {
 public:
  // Through myRegRead of `library`: like myRegRead, a value that cannot be
  // read reads as missing.
  explicit Store(automation::Object& library);
  // The hive itself, for a reader that opens it for reading only. A hive
  // that cannot be read raises hive::Error.
  explicit Store(hive::Hive& hive);

  // The value's text as stored; the empty text when missing.
  std::string Stored(std::string_view name) const;

  // The value by its row's rule: settings::Row("thisisTitle") names a row
  // and does not compile for a name the tables lack.
  std::string Text(const Setting& row) const { return LoadedText(row, Stored(row.name)); }
  bool Checked(const Setting& row) const { return LoadedCheck(row, Stored(row.name)); }
  ExtraValue Extra(const ExtraSetting& row) const { return LoadedExtra(row, Stored(row.name)); }

 private:
  automation::Object* library_ = nullptr;
  hive::Hive* hive_ = nullptr;
};

// The values beyond the window's, as start-up read them, for the passes of
// the run: extra[ExtraRow("POP3SenderCheck")].
class ExtraSettings {
 public:
  // Every value at its default, as an empty settings key reads.
  ExtraSettings();
  static ExtraSettings Read(const Store& store);
  // `row` is a row of kExtraSettings; any other raises std::logic_error.
  const ExtraValue& operator[](const ExtraSetting& row) const;

 private:
  std::array<ExtraValue, kExtraSettings.size()> values_;
};

}  // namespace settings
