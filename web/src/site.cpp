/*
 * Builds one Site value from the stored settings and turns two comma-separated texts into clean
 * lists. ReadSite opens the hive read-only, reads row by row through a Store, and passes the image
 * extensions and the saved header names through the two list functions. Those work on their
 * argument alone and share no state.
 */
#include "site.h"

#include <algorithm>

#include "hive/hive.h"
#include "settings/store.h"
#include "settings/text.h"

namespace web {
std::vector<std::string> ExtensionList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <=, a text that is empty or ends in a comma yields one last empty piece, dropped below;
  // end + 1 then passes size() and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = settings::LowerCase(
        settings::TrimSpaces(std::string_view(text).substr(start, end - start)));
    while (!item.empty() && item.front() == '.') item.erase(0, 1);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> VariableList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item(settings::TrimSpaces(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    // A header's own name ("User-Agent") is its CGI variable; a CGI name
    // may come in any case.
    const bool headerName = item.find('-') != std::string::npos;
    for (char& c : item) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c == '-') c = '_';
    }
    // The test runs after the loop above, so "User-Agent" arrives as "USER_AGENT" and gains the
    // prefix, while "http-x" is already "HTTP_X" and stays.
    if (headerName && !item.starts_with("HTTP_")) item = "HTTP_" + item;
    const bool plain =
        !item.empty() &&
        item.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
    // Compared in final form, so "user-agent" after "HTTP_USER_AGENT" is a duplicate; first
    // occurrences keep their order.
    if (plain && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

Site ReadSite() {
  hive::Hive hive(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
  const settings::Store store(hive);
  using settings::Row;
  Site s;
  s.title = store.Text(Row("thisisTitle"));
  s.diaryFile = store.Text(Row("SaveXMLFile"));
  s.feedFile = store.Text(Row("RSSSavePath"));
  s.attachFileDir = store.Text(Row("AttachFileDir"));
  s.attachFileUrl = store.Text(Row("AttachFileURL"));
  s.headerPrefix = store.Text(Row("preHeaderName"));
  s.imageExtensions = ExtensionList(store.Text(Row("ImageExtentions")));
  s.allowHtml = store.Checked(Row("AllowHTMLMail"));
  s.commentFile = store.Text(Row("SaveCommnetXMLFile"));
  s.allowReplies = store.Checked(Row("AllowRes"));
  s.webUrl = store.Text(Row("WebURL"));
  s.maxTextChars = store.Text(Row("ResMaxSize"));
  s.savedHeaders = VariableList(store.Text(Row("SaveHTTPReqestHeader")));
  s.checkSession = store.Checked(Row("SpamChkUseSession"));
  s.checkReferer = store.Checked(Row("SpamChkReferer"));
  s.checkSameText = store.Checked(Row("SpamChkSameMsg"));
  s.checkDecoy = store.Checked(Row("SpamChkHiddenFake"));
  s.checkMarkup = store.Checked(Row("SpamChkHTMLTags"));
  // Copied within this expression, while the temporary string from Text still exists.
  s.checkAgent = std::string(settings::TrimSpaces(store.Text(Row("SpamChkUseAgent"))));
  return s;
}

}  // namespace web
