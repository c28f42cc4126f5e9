// Readers' replies on the display page: what a GET shows of them, and the
// answer to a reply form's POST.
#pragma once

#include <string>
#include <string_view>

#include "page.h"
#include "site.h"
#include "web/display.h"

namespace web {

// Scheme, host (with its port, unless it is the scheme's own) and path of
// an http(s) URL, the scheme and host in lower case, the path
// percent-encoded as a browser sends it; all empty for anything else. The
// path is "/" when the URL has none.
struct UrlParts {
  std::string scheme, host, path;
  bool operator==(const UrlParts&) const = default;
};
UrlParts SplitUrl(std::string_view url);

// Whether the page takes replies: AllowRes is on and the comment file set.
bool TakesReplies(const Site& site);

// The replies to the page's entries and its form, with the session cookie
// the form needs (added to `r`). Adds a line to r.logLine when the replies
// cannot be shown.
void PrepareReplies(const Site& site, const Request& request, MonthPage& page, Response& r);

// The form's part of that, made anew for every request: the reader's
// session (a Set-Cookie added to `r` for a reader without one) and the
// token bound to it. A line goes to r.logLine when no token can be issued.
void OpenForm(const Site& site, const Request& request, RepliesView& replies, Response& r);

// A reply form's POST, for a site that takes replies.
Response AnswerReply(const Site& site, const Request& request);

// The session cookie's value in a Cookie header; empty when none or not a
// session id.
std::string SessionCookie(std::string_view cookieHeader);

}  // namespace web
