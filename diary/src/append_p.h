// Inside the diary module: the text steps of the append that only its own
// sources and the tests use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace diary {

// The encoding named by the declaration at the start of a document's text.
std::string DeclaredEncodingOf(std::string_view text);

// Splices the root content of `rendered` (a saved document with the same
// declaration and the root "xmldocument") in front of the root's end of
// `old`. nullopt when either text is not of that form.
std::optional<std::string> SpliceEntries(std::string old, std::string_view rendered);

}  // namespace diary
