// The text rules of the mail conversion, apart from the objects they work
// on, for ImportMail and for the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/text.h"

namespace intake {

using settings::TrimSpaces;

// A mail item "name:value", split at its first ":"; nullopt without one.
struct MailItem {
  std::string name;
  std::string value;
};
std::optional<MailItem> SplitItem(std::string_view item);

// The body's line breaks: CR deleted, LF LF to CR, the other LF deleted, CR
// to CR LF. A run of k breaks becomes k/2 CR LF pairs.
std::string ConvertBodyLineBreaks(std::string_view body);

// The exclusion text ":" + list + ":" and the allowed text "," + list + ",",
// the latter in lower case: senders are compared without letter case (the
// list may be stored as its owner typed it, and domains ignore case).
inline std::string ExclusionText(std::string_view noSaveMailHeader) {
  return ":" + std::string(noSaveMailHeader) + ":";
}
inline std::string AllowedText(std::string_view allowList) {
  return settings::LowerCase("," + std::string(allowList) + ",");
}
inline bool IsExcluded(std::string_view exclusionText, std::string_view key) {
  return exclusionText.find(":" + std::string(key) + ":") != std::string_view::npos;
}
inline bool IsAllowedAddress(std::string_view allowedText, std::string_view address) {
  return !address.empty() &&
         allowedText.find("," + settings::LowerCase(address) + ",") != std::string_view::npos;
}

}  // namespace intake
