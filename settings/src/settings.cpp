/*
 * Carries settings between the registry key, the form and the user's decision about conflicting
 * changes. Reading goes through the library object and the row's load rule into a control; writing
 * turns a control into text by its save rule and hands it to the shell object. Beside that,
 * StoredSettings takes snapshots of the saved values straight from the hive, and SaveSettingsAsked
 * compares two of them before it lets SaveSettings overwrite anything. Snapshots are matched by
 * position, so they rely on kSaveOrder being walked the same way everywhere.
 */
#include "settings/settings.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "automation/create.h"
#include "hive/hive.h"
#include "msgbox/msgbox.h"
#include "quillpostdll/client.h"
#include "settings/password.h"
#include "settings/store.h"

namespace settings {

using S = SaveRule;

bool IsNumeric(std::string_view text) { return automation::ParseNumber(text).has_value(); }

// Halves go to the even neighbour: "2.5" gives 2 and "3.5" gives 4. A range check on the result
// thus tests the rounded number, not the text's own value.
std::optional<int32_t> IntegerValue(std::string_view text) {
  auto number = automation::ParseNumber(text);
  if (!number) return std::nullopt;
  return automation::RoundToInt32(*number);
}

namespace {

// ICU takes a 32-bit length, so the text must be shorter than 2 GiB. Malformed UTF-8 comes back
// from the round trip as replacement characters, not as the original bytes.
icu::UnicodeString FromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// For example, the full-width digits "123" become "123", which a numeric check can then read.
std::string Narrow(std::string_view text) {
  // ASCII has no other width: most settings need no transliterator, whose
  // making costs a start-up tens of milliseconds.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::string(text);
  // Making the transliterator reads ICU's rule data; do it once.
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> narrowing;
  // The lock covers the conversion below as well as the creation, because all callers share the
  // one transliterator.
  std::lock_guard lock(mutex);
  if (!narrowing) {
    UErrorCode status = U_ZERO_ERROR;
    narrowing.reset(
        icu::Transliterator::createInstance("Fullwidth-Halfwidth", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !narrowing)
      throw std::runtime_error(
          std::string("ICU cannot make the Fullwidth-Halfwidth transliterator: ") +
          u_errorName(status));
  }
  icu::UnicodeString s = FromUtf8(text);
  narrowing->transliterate(s);
  return ToUtf8(s);
}

std::string LowerCase(std::string_view text) {
  icu::UnicodeString s = FromUtf8(text);
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless letter and a cleaned list would no longer match.
  s.toLower(icu::Locale::getRoot());
  return ToUtf8(s);
}

void LoadSetting(Form& form, const Setting& row, const std::string& text) {
  switch (row.control) {
    case Control::Text:
      form.SetText(row.number, LoadedText(row, text));
      return;
    case Control::Check:
      form.SetChecked(row.number, LoadedCheck(row, text));
      return;
    case Control::Label:
    case Control::None:
      break;
  }
  // Reached for the counter, the header prefix and the password flag, which have no box to fill. A
  // caller that walks the whole table must skip those rows first.
  throw std::logic_error("start-up loads " + std::string(row.name) + " itself");
}

void myTextChk(Form& form, int box) {
  // Only a truly empty text counts; a box holding a single space keeps it.
  if (form.Text(box).empty()) form.SetText(box, form.Tag(box));
}

// With "," the text " a , b,,c " becomes "a,b,,c". The last item is the one with no separator
// after it, so "a," keeps its trailing separator and an empty text stays empty.
std::string TrimListItems(std::string_view text, std::string_view separator) {
  // An empty separator would be found at the start position each time without moving it, and the
  // loop below would never end.
  if (separator.empty()) return TrimSpaces(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    out += TrimSpaces(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    out += separator;
    start = at + separator.size();
  }
  return out;
}

std::string ReadSetting(automation::Object& library, std::string_view name) {
  return quillpostdll::Client(library).myRegRead(std::string(kSettingsKey), std::string(name));
}

automation::ObjectPtr NewShell() { return automation::CreateObject("WScript.Shell"); }

void WriteSetting(automation::Object& shell, std::string_view name, const std::string& text) {
  // RegWrite takes key and value name as one path. The settings key ends in a backslash, so plain
  // joining gives "HKLM\Software\Quillpost3\WebURL" for WebURL.
  shell.Call("RegWrite", {automation::Variant(std::string(kSettingsKey) + std::string(name)),
                          automation::Variant(text), automation::Variant("REG_SZ")});
}

void WriteSetting(std::string_view name, const std::string& text) {
  auto shell = NewShell();
  WriteSetting(*shell, name, text);
}

std::string LoadAttachmentCounter(Form&, automation::Object& library) {
  return Store(library).Text(Row("AttachFileID"));
}

void StoreAttachmentCounter(const Form& form) {
  WriteSetting(Row("AttachFileID").name, form.LabelCaption(label::AttachFileID));
}

namespace {

// Not a pure read: a List row is also rewritten in the form. With ":" the text "Received : X-Test"
// becomes "received:x-test" in the box and in the registry.
std::string SavedText(Form& form, const Setting& row) {
  switch (row.save) {
    case S::Text:
      return form.Text(row.number);
    case S::State:
      return form.Checked(row.number) ? "1" : "0";
    case S::List: {
      // The box shows what was stored.
      form.SetText(row.number, LowerCase(TrimListItems(form.Text(row.number), row.separator)));
      return form.Text(row.number);
    }
    case S::Zero:
      return "0";
    case S::Nothing:
      break;
  }
  throw std::logic_error("Save does not write " + std::string(row.name));
}

// A stored value as Save compares it: its type and its content.
std::string Fingerprint(const hive::Value& v) {
  // The type comes first so that the text "1" and the number 1 count as different, even though
  // both read as the same text.
  std::string out = std::to_string(static_cast<int>(v.type)) + ':';
  switch (v.type) {
    case hive::ValueType::String:
    case hive::ValueType::ExpandString:
      out += v.text;
      break;
    case hive::ValueType::DWord:
    case hive::ValueType::QWord:
      out += std::to_string(v.number);
      break;
    case hive::ValueType::MultiString:
      // The null after each item keeps the borders visible: "ab", "c" and "a", "bc" would
      // otherwise look equal.
      for (const auto& item : v.strings) out += item + '\0';
      break;
    case hive::ValueType::Binary:
      out.append(v.bytes.begin(), v.bytes.end());
      break;
  }
  return out;
}

// Goes through the same hive value as a read of the key, so that a text just saved compares equal
// to what Read finds later.
std::string Fingerprint(const std::string& text) { return Fingerprint(hive::Value::String(text)); }

}  // namespace

StoredSettings StoredSettings::Read() {
  // The key without its final "\", as the hive names keys.
  const std::string_view key = kSettingsKey.substr(0, kSettingsKey.size() - 1);
  hive::Hive& hive = hive::Hive::Default();
  StoredSettings stored;
  for (const Setting* row : kSaveOrder) {
    auto value = hive.GetValue(key, row->name);
    // A missing value stays nullopt and so differs from a stored empty text. It still takes its
    // place in the list, because ChangedSince pairs the entries by index.
    stored.values_.push_back(value ? std::optional(Fingerprint(*value)) : std::nullopt);
  }
  return stored;
}

std::vector<std::string> StoredSettings::ChangedSince(const StoredSettings& earlier) const {
  std::vector<std::string> names;
  for (size_t i = 0; i < kSaveOrder.size(); ++i) {
    // A position that either snapshot lacks counts as changed, so comparing with a default-made
    // StoredSettings names all 34 values instead of reading past its end.
    const bool same =
        i < values_.size() && i < earlier.values_.size() && values_[i] == earlier.values_[i];
    if (!same) names.emplace_back(kSaveOrder[i]->name);
  }
  return names;
}

StoredSettings SaveSettings(Form& form) {
  StoredSettings written;
  auto shell = NewShell();
  for (const Setting* row : kSaveOrder) {
    const std::string text = SavedText(form, *row);
    WriteSetting(*shell, row->name, text);
    // Records what was written instead of reading the key back: a change by another writer during
    // the save then shows up as a difference at the next Save.
    written.values_.push_back(Fingerprint(text));
  }
  shell.reset();
  msgbox::Show(kSavedTitle, kSavedMessage);
  return written;
}

void ReloadSettings(Form& form, automation::Object& library) {
  for (const auto& row : kSettings) {
    // LoadSetting raises for these three rows, so they have to be passed over before it is called.
    switch (row.load) {
      case LoadRule::HeaderPrefix:  // fixed for the run
      case LoadRule::Counter:       // the running counter is the program's own
      case LoadRule::Flag:          // read with the password
        continue;
      default:
        break;
    }
    // The rules with a Tag put it in themselves for an empty or wrong text,
    // as start-up's myTextChk after them would.
    LoadSetting(form, row, ReadSetting(library, row.name));
    // Must follow the load of the same row directly, because the decryption takes its input from
    // the box that was just filled.
    if (row.load == LoadRule::Password) PasswordIntoBox(form, library);
  }
}

bool SaveSettingsAsked(Form& form, StoredSettings& seen) {
  StoredSettings now = StoredSettings::Read();
  const std::vector<std::string> changed = now.ChangedSince(seen);
  if (!changed.empty()) {
    std::string names;
    for (const auto& name : changed) names += (names.empty() ? "" : ", ") + name;
    const std::string question =
        "この画面に読み込んだ後で、保存されている設定が別のところで変更されています:\r\n" + names +
        "\r\n\r\n画面の内容で上書きしますか?\r\n"
        "「はい」: 画面の内容で上書きします\r\n"
        "「いいえ」: 保存されている設定を残し、画面に読み込み直します";
    if (msgbox::Ask(kChangedTitle, question, msgbox::Answer::No) == msgbox::Answer::No) {
      // What was read before the window is filled: a change made meanwhile
      // is then asked about at the next Save, never written over unseen.
      auto library = automation::CreateObject(quillpostdll::kProgId);
      // If the reload raises, `seen` still holds the older snapshot, and the next Save asks again.
      ReloadSettings(form, *library);
      seen = std::move(now);
      return false;
    }
  }
  // Reached when nothing differs or the user chose to overwrite. If a write is refused, the
  // exception leaves `seen` untouched, so values already written with a new content are reported
  // as changed at the next Save.
  seen = SaveSettings(form);
  return true;
}

}  // namespace settings
