// The settings and the window: how start-up puts a value into its control,
// how Save writes it back, and the attachment counter. The rules by which a
// value is read are store.h's.
//
// Every value is a REG_SZ directly under the key. A missing value reads as
// the empty text and falls back to its control's default; nothing here
// catches an error of the registry or of the library object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/object.h"
#include "settings/form.h"
#include "settings/table.h"
#include "settings/text.h"

namespace settings {

// Field words, shared with the window's field checks.
// Numeric: the whole text reads as a decimal number (spaces around, sign,
// point and exponent allowed; the empty text is not numeric).
bool IsNumeric(std::string_view text);
// The number rounded halves-to-even to a 32-bit signed integer; nullopt when
// the text is not numeric or the number does not fit, which every rule treats
// as a text that breaks it.
std::optional<int32_t> IntegerValue(std::string_view text);
// Full-width characters replaced by their narrow forms.
std::string Narrow(std::string_view text);

// Puts the text read for a row into its control by the row's load rule.
// Rows without a control (HeaderPrefix, Flag) and Counter are start-up's own
// and raise std::logic_error here.
void LoadSetting(Form& form, const Setting& row, const std::string& text);

// Puts the box's Tag into the box when its text is empty.
void myTextChk(Form& form, int box);

// Splits at every separator, trims spaces from both ends of each item and
// joins with the same separator. Empty items stay.
std::string TrimListItems(std::string_view text, std::string_view separator);

// myRegRead of the library object with the settings key and the value name.
std::string ReadSetting(automation::Object& library, std::string_view name);

// The registry writer: RegWrite of "WScript.Shell" with the settings key and
// the value name, the text and "REG_SZ".
automation::ObjectPtr NewShell();
void WriteSetting(automation::Object& shell, std::string_view name, const std::string& text);
void WriteSetting(std::string_view name, const std::string& text);  // with a new shell object

// The stored counter when it is a numeric text with an integer value of 0 or
// more, as read; otherwise the Tag of Label14.
std::string LoadAttachmentCounter(Form& form, automation::Object& library);
// Writes the caption of Label14 to AttachFileID.
void StoreAttachmentCounter(const Form& form);

inline constexpr std::string_view kSavedTitle = "保存完了";
inline constexpr std::string_view kSavedMessage =
    "次回起動時(NTサービスなどで)にパスワードは暗号化されます";

// The values SaveSettings writes, as the settings key holds them at one
// moment: what Save compares, so that it never writes over what another
// writer (the reg tool, an import, a second copy of the program) stored
// since this window last saw the key.
class StoredSettings {
 public:
  // Raises when the hive cannot be read; a missing value is kept as missing.
  static StoredSettings Read();
  // The names of the values that differ from `earlier`, in Save's order.
  std::vector<std::string> ChangedSince(const StoredSettings& earlier) const;

 private:
  friend StoredSettings SaveSettings(Form& form);
  std::vector<std::optional<std::string>> values_;  // in Save's order; type and content
};

// Writes the window to the settings key (every value but preHeaderName and
// AttachFileID), cleans the four lists in place and shows kSavedMessage.
// Gives what it wrote. A refused write raises automation::Error; what was
// written before it stays.
StoredSettings SaveSettings(Form& form);

// Puts what the settings key holds into the controls again by the load
// rules of start-up, with the password decrypted as start-up does. Writes
// nothing, checks no folder, and leaves the counter, the header prefix and
// the polling of this run as they are.
void ReloadSettings(Form& form, automation::Object& library);

inline constexpr std::string_view kChangedTitle = "設定の上書き";

// Save as Command1 runs it. When a value that Save writes was changed in the
// key since `seen` (what the window loaded or last saved), it asks first:
// Yes writes the window over it; No, the default and the answer without a
// screen, keeps the stored settings and loads them into the window. `seen`
// then holds what the key holds. True when it saved.
bool SaveSettingsAsked(Form& form, StoredSettings& seen);

}  // namespace settings
