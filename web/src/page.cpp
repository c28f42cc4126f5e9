#include "page.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "comments/rules.h"
#include "diary/format.h"
#include "web/sanitize.h"
#include "xml/text.h"

namespace web {
namespace {

constexpr std::string_view kStyle =
    "body{margin:0 auto;max-width:46em;padding:0 1em;font-family:sans-serif;"
    "line-height:1.6;color:#222;background:#fff}"
    "img{max-width:100%;height:auto}"
    "h1{font-size:1.5em;margin:.6em 0 .2em}"
    "h2{font-size:1.25em;margin:.4em 0}"
    "h3{font-size:1.1em;margin:0}"
    "article{border-top:1px solid #ccc;padding:.6em .4em}"
    "article:target{background:#fff3c4}"
    ".date{color:#555;font-size:.9em;margin:0 0 .4em}"
    ".notice{background:#eef3ff;padding:.4em .6em}"
    "nav ul{list-style:none;padding:0;margin:.3em 0}"
    "nav li{display:inline-block;margin:0 .6em .2em 0}"
    "figure{margin:.5em 0}"
    "table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:.1em .3em}"
    ".replies{margin:.6em 0 0;padding:.2em .6em;background:#f7f7f7}"
    ".replies h4{font-size:1em;margin:.2em 0}"
    ".reply{margin:.3em 0;padding:.2em 0;border-top:1px dotted #ccc}"
    ".reply p{margin:.2em 0;overflow-wrap:anywhere}"
    "form.reply-form label{display:block;margin:.3em 0 0}"
    "form.reply-form input,form.reply-form textarea{width:100%;box-sizing:border-box}"
    /* the decoy field: out of sight, and out of reach of people */
    ".hp{position:absolute;left:-10000px;width:1px;height:1px;overflow:hidden}";

void Text(std::string& out, std::string_view s) { xml::AppendEscapedText(out, xml::MendText(s)); }
void Attribute(std::string& out, std::string_view s) {
  xml::AppendEscapedAttribute(out, xml::MendText(s));
}

std::string MonthName(const diary::YearMonth& m) {
  return std::to_string(m.year) + "年" + std::to_string(m.month) + "月";
}

std::string MonthLink(const diary::YearMonth& m) {
  // Relative to the page itself, so the links work under any host name.
  return "?Year=" + std::to_string(m.year) + "&Month=" + std::to_string(m.month);
}

bool IsPicture(const Site& site, std::string_view storedName) {
  size_t dot = storedName.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(storedName.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(site.imageExtensions.begin(), site.imageExtensions.end(), ext) !=
         site.imageExtensions.end();
}

std::string AttachmentUrl(const Site& site, std::string_view storedName) {
  std::string url = site.attachFileUrl;
  if (!url.empty() && url.back() != '/') url += '/';
  return url + EncodeUrlPart(storedName);
}

// A picture as the page shows it. With its web sizes: the large copy, the
// small one for a narrow screen, the large one's size so that the page keeps
// its room before it loads, and a link to the original; without them the
// original. A picture below the first entry loads when it comes near.
void Picture(std::string& out, const Site& site, std::string_view storedName,
             std::string_view shownName, const std::vector<pictures::WebCopy>& copies, bool lazy) {
  std::vector<const pictures::WebCopy*> shown;
  for (const pictures::WebCopy& c : copies)
    if (IsPlainFileName(c.name) && c.width > 0 && c.height > 0) shown.push_back(&c);
  const std::string original = AttachmentUrl(site, storedName);
  out += "<figure>";
  if (shown.empty()) {
    out += "<img src=\"";
    Attribute(out, original);
  } else {
    const std::string folder = AttachmentUrl(site, pictures::kSizedFolder) + "/";
    out += "<a href=\"";
    Attribute(out, original);
    out += "\"><img src=\"";
    const pictures::WebCopy large = *shown.front();
    Attribute(out, folder + EncodeUrlPart(large.name));
    // Narrowest first; a small picture's two copies may be of one width,
    // and a width is named once.
    std::sort(shown.begin(), shown.end(),
              [](const auto* a, const auto* b) { return a->width < b->width; });
    // A candidate ends at a space and the list at a comma: AttachFileURL's
    // own are written encoded there.
    std::string listed;
    for (char c : folder) listed += c == ' ' ? "%20" : c == ',' ? "%2C" : std::string(1, c);
    std::string srcset;
    int last = 0;
    for (const pictures::WebCopy* c : shown) {
      if (c->width == last) continue;
      last = c->width;
      if (!srcset.empty()) srcset += ", ";
      srcset += listed + EncodeUrlPart(c->name) + " " + std::to_string(c->width) + "w";
    }
    out += "\" srcset=\"";
    Attribute(out, srcset);
    // The column is at most 46em wide; below that the picture spans the screen.
    out += "\" sizes=\"(max-width: 48em) 100vw, 46em\" width=\"" + std::to_string(large.width) +
           "\" height=\"" + std::to_string(large.height);
  }
  out += "\" alt=\"";
  Attribute(out, shownName);
  out += '"';
  if (lazy) out += " loading=\"lazy\"";
  out += shown.empty() ? "></figure>" : "></a></figure>";
}

// The stored body line by line: the diary keeps a paragraph break as CR LF,
// and a reader's XML parser may have turned it into LF.
template <typename OnText, typename OnBreak>
void Lines(std::string_view body, OnText onText, OnBreak onBreak) {
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != '\r' && body[i] != '\n') continue;
    onText(body.substr(start, i - start));
    if (i == body.size()) break;
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    onBreak();
    start = i + 1;
  }
}

void PlainBody(std::string& out, std::string_view body) {
  Lines(
      body, [&](std::string_view line) { Text(out, line); }, [&] { out += "<br>"; });
}

// With AllowHTMLMail the body is markup whose line breaks are breaks too, so
// that a plain-text body still reads as its writer wrote it.
void HtmlBody(std::string& out, std::string_view body) {
  if (body.size() > kMaxHtmlBytes) return PlainBody(out, body);
  std::string markup;
  Lines(
      body, [&](std::string_view line) { markup.append(line); }, [&] { markup += "<br>"; });
  out += SanitizeHtml(markup);
}

// The replies to an entry, shown as text with their line breaks, and the
// form for one more.
void Replies(std::string& out, const RepliesView& view, const std::string& mailId) {
  const auto found = view.byEntry.find(mailId);
  const size_t count = found == view.byEntry.end() ? 0 : found->second.size();
  if (count == 0 && !view.form) return;
  out += "<section class=\"replies\"><h4>コメント（" + std::to_string(count) + "件）</h4>";
  if (count > 0) {
    for (const comments::Reply& r : found->second) {
      out += "<div class=\"reply\" id=\"r" + std::to_string(r.sequence) + "\"><p><b>";
      if (r.name.empty())
        out += "名無しさん";
      else
        Text(out, r.name);
      out += "</b> <time>";
      Text(out, comments::ShownTime(r.time));
      out += "</time></p><p>";
      PlainBody(out, r.text);
      out += "</p></div>";
    }
  }
  if (view.form) {
    std::string id = "f";
    for (char c : EncodeUrlPart(mailId)) id += c == '%' ? '_' : c;
    out += "<form class=\"reply-form\" method=\"post\" action=\"";
    Attribute(out, view.action);
    out += "\"><input type=\"hidden\" name=\"MailID\" value=\"";
    Attribute(out, mailId);
    out += "\">";
    if (!view.token.empty()) {
      out += "<input type=\"hidden\" name=\"token\" value=\"";
      Attribute(out, view.token);
      out += "\">";
    }
    // A browser counts maxlength in UTF-16 units, a character beyond the
    // BMP as two; the page takes 64 characters of any kind and says so
    // itself when a name is longer.
    out += "<label for=\"" + id + "n\">お名前</label><input id=\"" + id +
           "n\" name=\"name\" maxlength=\"" + std::to_string(2 * comments::kMaxNameChars) +
           "\" autocomplete=\"nickname\">";
    out += "<label for=\"" + id + "t\">コメント</label><textarea id=\"" + id +
           "t\" name=\"text\" rows=\"4\" required></textarea>";
    out += "<div class=\"hp\" aria-hidden=\"true\"><label for=\"" + id +
           "h\">この欄は空のままにしてください</label><input id=\"" + id +
           "h\" name=\"homepage\" tabindex=\"-1\" autocomplete=\"off\"></div>";
    out += "<p><button type=\"submit\">コメントを送る</button></p></form>";
  }
  out += "</section>";
}

void Entry(std::string& out, const Site& site, const diary::Entry& e, const IsPublished& published,
           const RepliesView& replies, const WebSizesOf& webSizes, bool lazy) {
  out += "<article";
  if (e.mailId) {
    out += " id=\"m";
    Attribute(out, *e.mailId);
    out += '"';
  }
  out += "><h3>";
  // The text the diary holds in place of an empty one is no subject, no body.
  const std::string subject = e.subject.value_or("");
  if (subject.empty() || subject == diary::kNoData)
    out += "(件名なし)";
  else
    Text(out, subject);
  out += "</h3><p class=\"date\">";
  Text(out, e.date.value_or(""));
  out += "</p><div class=\"body\">";
  const std::string body = e.body.value_or("");
  if (body != diary::kNoData) site.allowHtml ? HtmlBody(out, body) : PlainBody(out, body);
  out += "</div>";

  std::string pictures, files;
  for (const auto& f : e.files) {
    const std::string shownName = f.originPath.empty() ? f.storedName : f.originPath;
    if (!IsPlainFileName(f.storedName) || !published(f.storedName)) {
      files += "<li>";
      Text(files, shownName);
      files += "（ファイルがありません）</li>";
      continue;
    }
    const std::string url = AttachmentUrl(site, f.storedName);
    if (IsPicture(site, f.storedName)) {
      Picture(pictures, site, f.storedName, shownName,
              webSizes ? webSizes(f.storedName) : std::vector<::pictures::WebCopy>{}, lazy);
    } else {
      files += "<li><a href=\"";
      Attribute(files, url);
      files += "\" download>";
      Text(files, shownName);
      files += "</a></li>";
    }
  }
  out += pictures;
  if (!files.empty()) out += "<ul class=\"files\">" + files + "</ul>";
  if (e.mailId) Replies(out, replies, *e.mailId);
  out += "</article>";
}

void Head(std::string& out, const Site& site) {
  out += "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<title>";
  Text(out, site.title);
  out += "</title>";
  if (!site.feedFile.empty()) {
    // The feed is published beside the page, under its file's name.
    std::string name = site.feedFile;
    if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
      name.erase(0, slash + 1);
    if (IsPlainFileName(name)) {
      out += "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"";
      Attribute(out, site.title);
      out += "\" href=\"";
      Attribute(out, EncodeUrlPart(name));
      out += "\">";
    }
  }
  out += "<style>";
  out += kStyle;
  out += "</style></head><body><header><h1>";
  Text(out, site.title);
  out += "</h1></header>";
}

// The nearest months with entries before and after the shown one (which
// may itself hold none).
void MonthNav(std::string& out, const MonthPage& page) {
  if (page.months.empty() || !page.shown) return;
  const auto before = std::lower_bound(page.months.begin(), page.months.end(), *page.shown);
  const auto after = std::upper_bound(page.months.begin(), page.months.end(), *page.shown);
  out += "<nav aria-label=\"前後の月\"><ul>";
  if (before != page.months.begin()) {
    const auto& prev = *std::prev(before);
    out += "<li><a rel=\"prev\" href=\"";
    Attribute(out, MonthLink(prev));
    out += "\">← " + MonthName(prev) + "</a></li>";
  }
  if (after != page.months.end()) {
    out += "<li><a rel=\"next\" href=\"";
    Attribute(out, MonthLink(*after));
    out += "\">" + MonthName(*after) + " →</a></li>";
  }
  out += "</ul></nav>";
}

// The shown month's year month by month, then every other year as one
// link with its number of entries, to its newest month: the list grows
// with the years, not with the months. Newest first, as a diary is read.
void MonthList(std::string& out, const MonthPage& page) {
  // Whenever a month holds entries, one is shown.
  if (page.months.empty() || !page.shown) return;
  const int32_t year = page.shown->year;
  out += "<nav aria-label=\"月の一覧\"><h2>月の一覧</h2>";
  std::string months;
  for (auto it = page.months.rbegin(); it != page.months.rend(); ++it) {
    if (it->year != year) continue;
    if (*it == *page.shown) {
      months += "<li><strong aria-current=\"page\">" + MonthName(*it) + "</strong></li>";
    } else {
      months += "<li><a href=\"";
      Attribute(months, MonthLink(*it));
      months += "\">" + MonthName(*it) + "</a></li>";
    }
  }
  if (!months.empty()) out += "<ul>" + months + "</ul>";
  std::string years;
  for (size_t i = page.months.size(); i > 0;) {
    const diary::YearMonth newest = page.months[i - 1];
    int64_t count = 0;
    for (; i > 0 && page.months[i - 1].year == newest.year; --i)
      count += i - 1 < page.counts.size() ? page.counts[i - 1] : 0;
    if (newest.year == year) continue;
    years += "<li><a href=\"";
    Attribute(years, MonthLink(newest));
    years += "\">" + std::to_string(newest.year) + "年（" + std::to_string(count) + "件）</a></li>";
  }
  if (!years.empty()) out += "<ul aria-label=\"ほかの年\">" + years + "</ul>";
  out += "</nav>";
}

}  // namespace

std::string_view StyleSheet() { return kStyle; }

std::string StyleSheetHash() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(kStyle.data()), kStyle.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("sha256-") + b64;
}

std::string OriginOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return {};
  // Only what a host and port are made of: the origin goes into a header,
  // where a ";" or a line break would change the policy.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return {};
  }
  return scheme + "://" + std::string(host);
}

std::string EncodeUrlPart(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string RenderMonthPage(const Site& site, const MonthPage& page, const IsPublished& published,
                            const WebSizesOf& webSizes) {
  std::string out;
  out.reserve(16384);
  Head(out, site);
  out += "<main>";
  if (!page.replies.notice.empty()) {
    out += "<p class=\"notice\">";
    Text(out, page.replies.notice);
    out += "</p>";
  }
  if (!page.shown) {
    out += "<p class=\"notice\">記事はまだありません。</p>";
  } else {
    const std::string name = MonthName(*page.shown);
    if (page.asked.kind == MonthQuery::Kind::kNone)
      out += "<p class=\"notice\">年月の指定がないため、記事のある最新の月（" + name +
             "）を表示しています。</p>";
    else if (page.asked.kind == MonthQuery::Kind::kInvalid)
      out += "<p class=\"notice\">指定された年月が正しくないため、記事のある最新の月（" + name +
             "）を表示しています。</p>";
    MonthNav(out, page);
    out += "<h2>" + name + "</h2>";
    if (page.entries.empty()) out += "<p class=\"notice\">" + name + "の記事はありません。</p>";
    // Newest first, as a diary is read.
    for (auto it = page.entries.rbegin(); it != page.entries.rend(); ++it)
      Entry(out, site, *it, published, page.replies, webSizes, it != page.entries.rbegin());
  }
  out += "</main><footer>";
  MonthList(out, page);
  out += "</footer></body></html>\n";
  return out;
}

std::string RenderErrorPage(const Site& site) {
  std::string out;
  Head(out, site);
  out +=
      "<main><p "
      "class=\"notice\">日記を読み込めませんでした。しばらくしてからもう一度お試しください。"
      "</p></main></body></html>\n";
  return out;
}

std::string RenderMessagePage(const Site& site, std::string_view heading,
                              std::string_view messageHtml, std::string_view backUrl) {
  std::string out;
  Head(out, site);
  out += "<main><h2>";
  Text(out, heading);
  out += "</h2><p class=\"notice\">";
  out += messageHtml;
  out += "</p><p><a href=\"";
  Attribute(out, backUrl);
  out += "\">日記に戻る</a></p></main></body></html>\n";
  return out;
}

}  // namespace web
