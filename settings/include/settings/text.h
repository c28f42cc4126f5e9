// The small text rules that settings, the intake and the window share, and
// the program's own names, each in one place.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace settings {

// The name the program gives its errors (their source) and its lines on
// standard error.
inline constexpr std::string_view kProgramName = "Quillpost3";

// Spaces (only spaces, not tabs or line breaks) trimmed from both ends.
std::string TrimSpaces(std::string_view text);
// Lower case (the root locale's rules), as list cleaning and NUM0 use it.
std::string LowerCase(std::string_view text);
// True when the texts are equal after LowerCase.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// The text an error shows: an automation error's description with its
// source in parentheses when it names one, else what() says.
std::string Describe(const std::exception& e);

}  // namespace settings
