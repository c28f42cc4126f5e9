/*
 * Turns stored setting strings into usable values, putting a default in place of one that does not
 * suit its row. Store fetches the raw text from either a settings library or a hive, and the row's
 * load rule then decides what to make of it, an empty string included. ExtraSettings runs a whole
 * table of rows through such rules and keeps the results.
 */
#include "settings/store.h"

#include <stdexcept>

#include "automation/error.h"
#include "diary/format.h"
#include "hive/hive.h"
#include "registry/shell.h"
#include "settings/design.h"
#include "settings/settings.h"
#include "settings/text.h"

namespace settings {
namespace {

using L = LoadRule;

// The tag doubles as the default text. Every control other than a label is looked up in the text
// box table.
std::string TagOf(const Setting& row) {
  return std::string(row.control == Control::Label ? design::kLabel.at(row.number).tag
                                                   : design::kTextBox.at(row.number).tag);
}

[[noreturn]] void WrongKind(const Setting& row, const char* what) {
  throw std::logic_error(std::string(row.name) + " " + what);
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string LoadedText(const Setting& row, std::string_view stored) {
  const std::string text(stored);
  switch (row.load) {
    case L::T:
    case L::Password:
    case L::Folder:
    case L::Flag:
      return text;
    case L::TTag:
      return text.empty() ? TagOf(row) : text;
    case L::Port: {
      // Both bounds are exclusive: "2" and "65534" stay, while "1", "65535" and anything without
      // an integer value become the tag.
      auto v = IntegerValue(text);
      return v && *v > 1 && *v < 65535 ? text : TagOf(row);
    }
    case L::Minutes: {
      // Zero, a negative number or no number gives an empty text here, not the tag.
      auto v = IntegerValue(text);
      return v && *v > 0 ? text : std::string();
    }
    case L::Num0:
      return IsNumeric(text) ? LowerCase(text) : TagOf(row);
    case L::NTag: {
      // Narrowed before the test, and the narrowed form is what is returned.
      std::string narrowed = Narrow(text);
      return IsNumeric(narrowed) ? narrowed : TagOf(row);
    }
    case L::HeaderPrefix:
      return text.empty() ? std::string(diary::kDefaultHeaderPrefix) : text;
    case L::Counter: {
      auto v = IntegerValue(text);
      return v && *v >= 0 ? text : TagOf(row);
    }
    case L::On1:
    case L::Off0:
      break;
  }
  WrongKind(row, "is a check box, not a text");
}

// The two rules differ on an empty value: On1 needs exactly "1" and gives false, Off0 objects only
// to "0" and gives true.
bool LoadedCheck(const Setting& row, std::string_view stored) {
  switch (row.load) {
    case L::On1:
      return stored == "1";
    case L::Off0:
      return stored != "0";
    default:
      WrongKind(row, "is no check box");
  }
}

ExtraValue LoadedExtra(const ExtraSetting& row, std::string_view stored) {
  const std::string fallback(row.fallback);
  switch (row.load) {
    case ExtraRule::On1:
      return {stored == "1" ? std::string(stored) : fallback};
    case ExtraRule::Choice: {
      const std::string_view value = TrimBlanks(stored);
      if (value.empty()) return {fallback};
      for (auto choice : row.choices)
        if (!choice.empty() && choice == value) return {std::string(choice)};
      // An unknown choice is kept as stored, blanks included, and marked false instead of being
      // replaced by the fallback.
      return {std::string(stored), false};
    }
    case ExtraRule::Text:
      return {stored.empty() ? fallback : std::string(stored)};
  }
  throw std::logic_error("no load rule for " + std::string(row.name));
}

Store::Store(automation::Object& library) : library_(&library) {}

Store::Store(hive::Hive& hive) : hive_(&hive) {}

std::string Store::Stored(std::string_view name) const {
  if (library_) return ReadSetting(*library_, name);
  auto value = hive_->GetValue(kSettingsKey, name);
  if (!value) return {};
  try {
    return registry::ValueVariant(*value).ToText();
  } catch (const automation::Error&) {
    return {};  // a list or bytes: no text, as myRegRead reads it
  }
}

// An empty stored text makes every rule give its fallback, so a default object holds only
// fallbacks.
ExtraSettings::ExtraSettings() {
  for (size_t i = 0; i < kExtraSettings.size(); ++i)
    values_[i] = LoadedExtra(kExtraSettings[i], {});
}

ExtraSettings ExtraSettings::Read(const Store& store) {
  ExtraSettings read;
  for (size_t i = 0; i < kExtraSettings.size(); ++i)
    read.values_[i] = store.Extra(kExtraSettings[i]);
  return read;
}

const ExtraValue& ExtraSettings::operator[](const ExtraSetting& row) const {
  // Rows are matched by address, so a copy of a table row raises even when its fields are equal.
  for (size_t i = 0; i < kExtraSettings.size(); ++i)
    if (&kExtraSettings[i] == &row) return values_[i];
  throw std::logic_error(std::string(row.name) + " is no row of the values beyond the window's");
}

}  // namespace settings
