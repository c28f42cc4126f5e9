// The values of the settings key beyond the window's: no control holds
// them, Save neither writes nor compares them, and start-up reads them once
// with the others (settings/store.h reads them by these rows). A new one is
// a row here, with its commented line in dist/settings-sample.reg and its
// words in the README.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "settings/table.h"

namespace settings {

// What a value becomes when it is read.
enum class ExtraRule {
  On1,     // "1" stays "1"; missing or any other text reads as the default
  Choice,  // one of the row's choices, blanks (spaces, tabs) around not
           // counting; missing or empty: the default. Any other text stays
           // as read and is marked not valid: its reader refuses it as a
           // setting fault, naming what was stored.
  Text,    // the text as read; missing or empty: the default
};

struct ExtraSetting {
  std::string_view name;  // the value name, spelled as stored
  ExtraRule load;
  std::string_view fallback;                     // the default
  std::array<std::string_view, 4> choices = {};  // ExtraRule::Choice: the texts it takes
};

namespace extra_rows {
using R = ExtraRule;
inline constexpr std::array<ExtraSetting, 3> kRows = {{
    // "1": pictures are published as received; otherwise their metadata
    // (location, serial numbers, owner, thumbnails) is stripped first.
    {"KeepPhotoMetadata", R::On1, "0"},
    // What the provider's authentication of a listed sender decides: "0"
    // nothing, "1" an unauthenticated mail fails, "2" only an
    // authenticated mail is recorded.
    {"POP3SenderCheck", R::Choice, "1", {"0", "1", "2"}},
    // The authserv-id whose Authentication-Results fields count; empty:
    // the topmost field.
    {"POP3AuthServID", R::Text, ""},
}};
}  // namespace extra_rows

inline constexpr const auto& kExtraSettings = extra_rows::kRows;

constexpr const ExtraSetting* FindExtraSetting(std::string_view name) {
  return table_rows::Find(kExtraSettings, name);
}
// settings::ExtraRow("POP3SenderCheck").
consteval const ExtraSetting& ExtraRow(std::string_view name) {
  return table_rows::Named(kExtraSettings, name);
}

namespace extra_rows {
consteval bool Sound() {
  for (const auto& row : kRows) {
    if (FindExtraSetting(row.name) != &row) throw "a value appears twice";
    if (FindSetting(row.name)) throw "a value of the window's table";
    if (row.load == ExtraRule::Choice) {
      bool known = false;
      for (const auto& choice : row.choices)
        known = known || (!choice.empty() && choice == row.fallback);
      if (!known) throw "a default that is none of the row's choices";
    }
  }
  return true;
}
static_assert(Sound());
}  // namespace extra_rows

// What a value of this table reads as.
struct ExtraValue {
  // On1: "1" or the default; Choice: the choice, the default, or the text
  // as read when it is none of them; Text: the text or the default.
  std::string text;
  bool valid = true;  // false only for a Choice text that is none of the choices
  bool on() const { return text == "1"; }
  bool operator==(const ExtraValue&) const = default;
};

}  // namespace settings
