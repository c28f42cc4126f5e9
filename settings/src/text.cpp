/*
 * Small text helpers: trimming that removes spaces but not tabs, comparison through lower case,
 * and a readable message for an exception.
 */
#include "settings/text.h"

#include "automation/error.h"

namespace settings {

std::string TrimSpaces(std::string_view text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return LowerCase(a) == LowerCase(b);
}

std::string Describe(const std::exception& e) {
  if (auto* a = dynamic_cast<const automation::Error*>(&e)) {
    std::string text = a->description();
    // The source is added only when it names something other than this program.
    if (!a->source().empty() && a->source() != kProgramName) text += " (" + a->source() + ")";
    return text;
  }
  return e.what();
}

}  // namespace settings
