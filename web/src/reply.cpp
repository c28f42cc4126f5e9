/*
 * Shows stored replies with a reply form on a page view, and answers a posted form with either a
 * refusal page or a redirect to the entry. PrepareReplies loads the replies for the page's entries
 * and hands over to OpenForm, which issues a token for the reader's session and User-Agent.
 * AnswerReply later checks that token with the key from the same key file, then the form's
 * contents, and last appends the reply to the comment file. The first check that fails ends the
 * request. SplitUrl supplies the page path that the form action, the cookie and the redirect
 * share.
 */
#include "reply.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>

#include "comments/rules.h"
#include "comments/writer.h"
#include "diary/reader.h"
#include "web/query.h"
#include "xml/text.h"

namespace web {
namespace {

// OpenForm sets the cookie under this name and SessionCookie looks for it with exact case. After a
// change of the name, readers holding the old cookie count as new ones.
constexpr std::string_view kCookieName = "qp_session";

// Changes ASCII letters alone, so bytes of UTF-8 characters pass through untouched and the locale
// plays no part.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Mends the text before escaping it; the result can go into Refusal::messageHtml.
std::string Escaped(std::string_view s) {
  std::string out;
  xml::AppendEscapedText(out, xml::MendText(s));
  return out;
}

// What the reader is told, and the one line for the error log.
struct Refusal {
  int status;
  // messageHtml is put into the page as markup, so variable text must go through Escaped first.
  // logLine may carry exception text that the reader is not shown.
  std::string heading, messageHtml, logLine;
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// "r.xml" gives "r.xml.key". Issuing and checking must open the same key, so both take the name
// from here; commentFile must not be empty.
std::string KeyFile(const Site& site) { return site.commentFile + ".key"; }

// Empty when webUrl is no http(s) URL with a host; otherwise it starts with "/".
std::string PagePath(const Site& site) { return SplitUrl(site.webUrl).path; }

// Under "/d/", an entry of March 2024 with the MailID "a@b" gives "/d/?Year=2024&Month=3#ma%40b".
// An entry without a usable date gets no query, just the path and the fragment.
std::string EntryUrl(const Site& site, const diary::Entry& entry) {
  std::string url = PagePath(site);
  if (entry.date)
    if (auto m = diary::MonthOf(*entry.date))
      url += "?Year=" + std::to_string(m->year) + "&Month=" + std::to_string(m->month);
  return url + "#m" + EncodeUrlPart(entry.mailId.value_or(""));
}

Response Page(const Site& site, const Refusal& refusal, std::string_view back) {
  Response r;
  r.status = refusal.status;
  // The policy lets the page load nothing but the style sheet whose hash it names; a script, image
  // or form added to the message would not work.
  r.headers = {{"Content-Type", "text/html; charset=UTF-8"},
               {"Content-Security-Policy", "default-src 'none'; style-src '" + StyleSheetHash() +
                                               "'; base-uri 'none'; form-action 'none'; "
                                               "frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "same-origin"},
               {"Cache-Control", "no-store"}};
  r.body = RenderMessagePage(site, refusal.heading, refusal.messageHtml, back);
  r.logLine = refusal.logLine;
  return r;
}

// Takes plain text, not markup: `why` and `whatToDo` are escaped here, which lets a caller write
// "<a ...>" in its advice. The name of the check goes to the log line alone.
Refusal Spam(std::string_view check, std::string_view why, std::string_view whatToDo) {
  return {403, "コメントを受け付けませんでした",
          "このコメントは受け付けられませんでした（" + Escaped(why) + "）。" + Escaped(whatToDo),
          "reply refused by " + std::string(check) + ": " + std::string(why)};
}

// Whether a cleaned text shows nothing: every character of it is white
// space (Unicode's White_Space, the ideographic space among them). Only a
// whole text of them is nothing; a full-width indent before words is the
// reader's own and stays.
bool IsBlank(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    // NextUtf8 moves `i` past the character it returns, which is why the loop has no increment. An
    // empty text never enters the loop and counts as blank, so a missing form field is treated
    // like one full of spaces.
    const int32_t c = xml::NextUtf8(utf8, i);
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202F || c == 0x205F || c == 0x3000;
    if (!space) return false;
  }
  return true;
}

}  // namespace

UrlParts SplitUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  UrlParts p;
  p.scheme = Lower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") return {};
  std::string_view rest = url.substr(sep + 3);
  const size_t hostEnd = rest.find_first_of("/?#");
  p.host = Lower(rest.substr(0, hostEnd));
  if (p.host.empty() || p.host.find('@') != std::string::npos) return {};
  // The port a browser leaves out, left out.
  const std::string_view defaultPort = p.scheme == "http" ? ":80" : ":443";
  // "example.org:80" loses its port under http, while "example.org:8080" does not end in ":80" and
  // keeps it. The size test stops a host of ":80" alone from becoming empty.
  if (p.host.ends_with(defaultPort) && p.host.size() > defaultPort.size())
    p.host.resize(p.host.size() - defaultPort.size());
  // substr throws when it starts past the end, so a URL that stops at its host needs its own case.
  rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  p.path = BrowserPath(rest.substr(0, rest.find_first_of("?#")));
  if (p.path.empty()) p.path = "/";
  return p;
}

// AnswerReply does not test this itself; its caller has to before passing on a POST.
bool TakesReplies(const Site& site) { return site.allowReplies && !site.commentFile.empty(); }

std::string SessionCookie(std::string_view header) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    start = end + 1;
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The "=" must follow the name directly, so a cookie called "qp_session2" is not mistaken for
    // this one.
    if (pair.starts_with(kCookieName) && pair.size() > kCookieName.size() &&
        pair[kCookieName.size()] == '=') {
      std::string_view value = pair.substr(kCookieName.size() + 1);
      // A value that is no session id is passed over and the search goes on, so a later cookie of
      // the same name can still count.
      if (comments::IsSessionId(value)) return std::string(value);
    }
  }
  return {};
}

// page.entries must be filled before the call, since their MailIDs select the replies. With
// allowReplies off, stored replies are still shown, but without a form.
void PrepareReplies(const Site& site, const Request& request, MonthPage& page, Response& r) {
  if (site.commentFile.empty()) {
    if (site.allowReplies)
      r.logLine =
          "replies are on (AllowRes) but no comment file is set (SaveCommnetXMLFile is "
          "empty): no replies are shown or taken";
    return;
  }
  std::set<std::string> ids;
  for (const diary::Entry& e : page.entries)
    if (e.mailId) ids.insert(*e.mailId);
  try {
    comments::ForEachReplyTo(site.commentFile, ids, [&](comments::Reply&& reply) {
      // The map looks up its key before push_back moves the reply away. Appending in the order of
      // the calls is what gives each list its order.
      page.replies.byEntry[reply.mailId].push_back(std::move(reply));
    });
  } catch (const comments::Error& e) {
    // The error may come after some replies were delivered; clearing them keeps a partial list
    // from passing for the whole. The return also leaves out the form.
    page.replies.byEntry.clear();
    page.replies.notice = "コメントを読み込めないため、コメントは表示していません。";
    r.logLine = e.what();
    return;
  }
  if (site.allowReplies) OpenForm(site, request, page.replies, r);
}

void OpenForm(const Site& site, const Request& request, RepliesView& replies, Response& r) {
  replies.form = true;
  replies.action = PagePath(site);
  std::string session = SessionCookie(request.cookie);
  // A valid session is kept, so forms the reader has open in other tabs still match the cookie.
  if (session.empty()) {
    session = comments::NewSessionId();
    // With no Expires or Max-Age, the cookie lasts as long as the browser's session.
    std::string cookie = std::string(kCookieName) + "=" + session + "; Path=" + replies.action +
                         "; HttpOnly; SameSite=Strict";
    // Browsers reject a Secure cookie that arrives over plain http, so the attribute depends on
    // the request.
    if (request.https) cookie += "; Secure";
    r.headers.emplace_back("Set-Cookie", cookie);
  }
  try {
    // Uses the local `session`, not the request's cookie: on a first visit the id was made just
    // above and comes back only with the next request. On failure the token stays empty.
    replies.token =
        comments::TokenKey::Open(KeyFile(site)).Issue(session, request.userAgent, Now());
  } catch (const std::exception& e) {
    // The form still shows; a reply to it is refused when the session
    // check is on, and says why.
    r.logLine = std::string("cannot issue reply tokens: ") + e.what();
  }
}

Response AnswerReply(const Site& site, const Request& request) {
  const std::string home = PagePath(site);
  // Refusals made before the entry is known link back to the page; later ones pass the entry's own
  // URL.
  const auto refuse = [&](const Refusal& why, std::string_view back = {}) {
    return Page(site, why, back.empty() ? std::string_view(home) : back);
  };
  if (request.bodyTooLarge || request.body.size() > comments::kMaxRequestBytes)
    return refuse({413, "コメントが大きすぎます",
                   "送られたデータが 64 KiB を超えているため受け付けませんでした。"
                   "コメントを短くしてもう一度お送りください。",
                   "reply refused: the request body is larger than 64 KiB"});
  const auto form = ParseForm(request.body);
  // A missing field reads as an empty one. Names must match exactly, and ParseForm keeps the first
  // of repeated fields.
  const auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string mailId = field("MailID"), token = field("token");
  // Read once, so that the token check, the reply's time and the append agree on the moment.
  const int64_t now = Now();

  if (site.checkDecoy && !field("homepage").empty())
    return refuse(Spam("SpamChkHiddenFake", "the hidden field is filled in",
                       "ブラウザの自動入力を切ってから、もう一度お送りください。"));
  if (site.checkReferer) {
    const UrlParts from = SplitUrl(request.referer), page = SplitUrl(site.webUrl);
    // Two unusable URLs would compare equal, both being empty, so the scheme is tested first.
    if (from.scheme.empty() || from != page)
      return refuse(Spam("SpamChkReferer", "the Referer is not the display page",
                         "日記のページのフォームからお送りください（リファラーを送らない設定の"
                         "ブラウザでは送れません）。"));
  }
  const std::string session = SessionCookie(request.cookie);
  std::optional<comments::TokenKey> key;
  // checkAgent "1" just asks for a User-Agent that is not empty; "2" compares it with the one the
  // token was issued to, and so needs the key even when checkSession is off.
  const bool needToken = site.checkSession || site.checkAgent == "2";
  if (needToken) {
    try {
      key = comments::TokenKey::Open(KeyFile(site));
    } catch (const std::exception& e) {
      return refuse({503, "コメントを受け付けられません",
                     "ただいまコメントを受け付けられません。しばらくしてからお試しください。",
                     std::string("cannot check reply tokens: ") + e.what()});
    }
  }
  // The checks below that look at the verdict are on only when needToken is true, so kValid
  // without a key merely fills the gap.
  const auto verdict =
      key ? key->Check(token, session, request.userAgent, now, site.checkAgent == "2")
          : comments::TokenKey::Verdict::kValid;
  if (site.checkSession && verdict == comments::TokenKey::Verdict::kExpired)
    return refuse(Spam("SpamChkUseSession", "the form is older than two hours",
                       "ページを読み込み直してから、もう一度お送りください。"));
  if (site.checkSession && verdict == comments::TokenKey::Verdict::kForged)
    return refuse(Spam("SpamChkUseSession", "no valid session token",
                       "クッキーを有効にし、ページを読み込み直してから、もう一度お送りください。"));
  if (site.checkAgent == "1" && request.userAgent.empty())
    return refuse(Spam("SpamChkUseAgent", "the User-Agent is empty",
                       "User-Agent を送るブラウザからお送りください。"));
  // With checkSession off, expired and forged tokens are refused here as well; with it on, they
  // were turned away above.
  if (site.checkAgent == "2" && verdict != comments::TokenKey::Verdict::kValid)
    return refuse(Spam("SpamChkUseAgent", "the User-Agent is not the one the session was issued to",
                       "ページを読み込んだブラウザで、読み込み直してからお送りください。"));

  std::string name = comments::CleanText(field("name"), false);
  if (IsBlank(name)) name.clear();
  const std::string text = comments::CleanText(field("text"), true);
  const size_t most = comments::MaxTextChars(site.maxTextChars);
  if (IsBlank(text))
    return refuse({400, "コメントが空です", "コメントを書いてからお送りください。",
                   "reply refused: the text is empty"});
  // Counts characters of the cleaned text, the same string that is stored; exactly `most` of them
  // still pass.
  if (comments::CountChars(text) > most)
    return refuse(
        {400, "コメントが長すぎます",
         "コメントは " + std::to_string(most) + " 文字までです。短くしてお送りください。",
         "reply refused: the text is longer than " + std::to_string(most) + " characters"});
  if (comments::CountChars(name) > comments::kMaxNameChars)
    return refuse({400, "お名前が長すぎます",
                   "お名前は " + std::to_string(comments::kMaxNameChars) +
                       " 文字までです。短くしてお送りください。",
                   "reply refused: the name is longer than 64 characters"});
  if (site.checkMarkup && (comments::HasMarkup(text) || comments::HasMarkup(name)))
    return refuse(
        Spam("SpamChkHTMLTags", "the text holds HTML or link markup",
             "HTML のタグやリンクの書式（<a ...> や [url=...]）を除いてお送りください。"));

  std::optional<diary::Entry> entry;
  try {
    // An empty MailID or diary file name skips the read and ends in the 404 below, while a diary
    // that fails to read gives a 503.
    if (!mailId.empty() && !site.diaryFile.empty())
      entry = diary::ReadMailId(site.diaryFile, site.headerPrefix, mailId);
  } catch (const std::exception& e) {
    return refuse(
        {503, "コメントを受け付けられません",
         "日記を読み込めないため受け付けられませんでした。しばらくしてからお試しください。",
         "cannot read the diary " + site.diaryFile + ": " + e.what()});
  }
  if (!entry)
    return refuse({404, "記事が見つかりません",
                   "コメントを付ける記事が見つかりませんでした。ページを読み込み直してください。",
                   "reply refused: no entry has the MailID it names"});
  const std::string back = EntryUrl(site, *entry);

  comments::NewReply fresh;
  fresh.reply.mailId = mailId;
  fresh.reply.time = comments::JapanTime(now);
  fresh.reply.name = name;
  fresh.reply.text = text;
  for (const std::string& variable : site.savedHeaders) {
    // The session's cookie is the reader's secret, kept nowhere.
    if (variable == "HTTP_COOKIE" || variable == "HTTP_AUTHORIZATION") continue;
    std::string value = request.variable ? request.variable(variable) : std::string();
    // Cuts by bytes, possibly inside a character, so the cut comes before CleanText and not after
    // it.
    if (value.size() > 1024) value.resize(1024);
    fresh.reply.headers.emplace_back(variable, comments::CleanText(value, false));
  }
  if (site.checkSession) {
    fresh.token = token;
    fresh.tokenExpires = comments::TokenKey::Expiry(token);
  }
  // An empty result lets the reply in; a check's name refuses it and is used as stored.refusal for
  // the log line. `last` can be null, and then there is nothing to compare.
  fresh.check = [&](const comments::Reply* last) -> std::string {
    if (site.checkSameText && last && last->text == text) return "SpamChkSameMsg";
    return {};
  };
  comments::Appended stored;
  try {
    stored = comments::AppendReply(site.commentFile, fresh, now);
  } catch (const comments::Error& e) {
    if (e.kind() == comments::Error::Kind::kBroken)
      return refuse({503, "コメントを受け付けられません",
                     "コメントの保存先が壊れているため、いまは受け付けられません。"
                     "日記の書き手が直すまでお待ちください。",
                     std::string(e.what()) + "; replies are refused until it is mended"},
                    back);
    // The form's token may already be spent (it is spent before the file
    // is written): the same form again would be refused, so the reader is
    // told to keep the text and to send it from a freshly loaded page.
    return refuse({503, "コメントを保存できませんでした",
                   "サーバーの都合でコメントを保存できませんでした。これまでのコメントは失われて"
                   "いません。書いたコメントを控えておき、しばらくしてからページを読み込み直して"
                   "もう一度お送りください。",
                   std::string("cannot store a reply: ") + e.what()},
                  back);
  }
  if (stored.outcome == comments::Appended::Outcome::kTokenSpent)
    return refuse(Spam("SpamChkUseSession", "the session token was used before",
                       "ページを読み込み直してから、もう一度お送りください。"),
                  back);
  // A refused reply has spent its token too: with the session check on,
  // only a freshly loaded form takes the changed text.
  if (stored.outcome == comments::Appended::Outcome::kRefused)
    return refuse(Spam(stored.refusal, "the text equals the reply before it",
                       site.checkSession
                           ? "同じ内容のコメントは続けて送れません。内容を変え、ページを読み込み"
                             "直してからお送りください。"
                           : "同じ内容のコメントは続けて送れません。内容を変えてお送りください。"),
                  back);
  Response r;
  // After a 303 the browser fetches Location with GET, so reloading the resulting page does not
  // post the reply again.
  r.status = 303;
  r.headers = {{"Location", back},
               {"Content-Type", "text/plain; charset=UTF-8"},
               {"Cache-Control", "no-store"}};
  return r;
}

}  // namespace web
