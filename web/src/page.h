// The month page as HTML: what it shows, and how.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comments/comments.h"
#include "diary/reader.h"
#include "pictures/pictures.h"
#include "site.h"
#include "web/query.h"

namespace web {

// The replies the page shows and the form it offers.
struct RepliesView {
  std::map<std::string, std::vector<comments::Reply>> byEntry;  // by MailID, in order received
  bool form = false;   // replies are taken: every entry with a MailID gets a form
  std::string action;  // the form's action, WebURL's path
  std::string token;   // the session token the form carries; empty: none
  std::string notice;  // shown above the entries when the replies cannot be read
};

struct MonthPage {
  MonthQuery asked;                       // what the reader asked for
  std::optional<diary::YearMonth> shown;  // nothing when the diary holds no dated entry
  std::vector<diary::YearMonth> months;   // the months holding entries, oldest first
  std::vector<int64_t> counts;            // the entries of each of them
  std::vector<diary::Entry> entries;      // the shown month's, in diary order
  RepliesView replies;
};

// True when the stored attachment name is a file in the attachment folder.
using IsPublished = std::function<bool(std::string_view storedName)>;

// The web sizes of a published picture, the large copy first; empty: the
// page shows the original.
using WebSizesOf = std::function<std::vector<pictures::WebCopy>(std::string_view storedName)>;

std::string RenderMonthPage(const Site& site, const MonthPage& page, const IsPublished& published,
                            const WebSizesOf& webSizes = {});
// The page for a diary that cannot be read.
std::string RenderErrorPage(const Site& site);
// A page of one message (markup of the caller's, already escaped) and a
// link back, for the answers to a reply.
std::string RenderMessagePage(const Site& site, std::string_view heading,
                              std::string_view messageHtml, std::string_view backUrl);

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
