// HTML from mail, made safe to stand inside the display page.
//
// The markup is parsed by a real HTML parser (libxml2's), and only an
// allow-list is written back: plain text formatting, lists, tables, quotes
// and links. Every other element is dropped and keeps its text (forms,
// embedded objects, pictures, unknown elements, and the empty elements the
// parser puts the following content into); only scripts, styles, templates,
// frames, a head and the content for pages without scripts or frames go
// with all they hold. Attributes are kept only from a short list, never an
// event handler, a style, an id or a class (an id from a mail could take the
// place of an entry's anchor). Links keep only http, https and mailto URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Bodies larger than this are not parsed as HTML; the page shows them as
// text.
inline constexpr size_t kMaxHtmlBytes = 1 << 20;

// The UTF-8 markup of `html` reduced to the allow-list, well-formed and
// escaped, ready to be put between a start and an end tag of the page.
std::string SanitizeHtml(std::string_view html);

// The URL as a browser would use it (surrounding spaces and controls cut,
// tabs and line breaks inside removed), when its scheme is http, https or
// mailto; nullopt for anything else, relative URLs included.
std::optional<std::string> AllowedUrl(std::string_view url);

}  // namespace web
