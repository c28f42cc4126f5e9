// The month page as HTML: what it shows, and how.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diary/reader.h"
#include "site.h"
#include "web/query.h"

namespace web {

struct MonthPage {
  MonthQuery asked;                       // what the reader asked for
  std::optional<diary::YearMonth> shown;  // nothing when the diary holds no dated entry
  std::vector<diary::YearMonth> months;   // the months holding entries, oldest first
  std::vector<diary::Entry> entries;      // the shown month's, in diary order
};

// True when the stored attachment name is a file in the attachment folder.
using IsPublished = std::function<bool(std::string_view storedName)>;

std::string RenderMonthPage(const Site& site, const MonthPage& page, const IsPublished& published);
// The page for a diary that cannot be read.
std::string RenderErrorPage(const Site& site);

// The one style sheet of the page, and its hash for the security policy.
std::string_view StyleSheet();
std::string StyleSheetHash();  // "sha256-<base64>"

// "http://host:port" of an absolute http(s) URL whose host part is plain;
// empty for anything else (then only the page's own origin serves images).
std::string OriginOf(std::string_view url);

// Percent-encodes everything but the unreserved characters.
std::string EncodeUrlPart(std::string_view text);

// The stored name as one plain file name inside a folder: not empty, no "/",
// no NUL, not starting with ".".
bool IsPlainFileName(std::string_view name);

}  // namespace web
