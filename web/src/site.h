// What the display page takes from the settings key, read once per request.
#pragma once

#include <string>
#include <vector>

namespace web {

struct Site {
  std::string title;                         // thisisTitle, its window default when empty
  std::string diaryFile;                     // SaveXMLFile
  std::string feedFile;                      // RSSSavePath; empty: no feed
  std::string attachFileDir;                 // AttachFileDir
  std::string attachFileUrl;                 // AttachFileURL
  std::string headerPrefix;                  // preHeaderName, "M_" when empty
  std::vector<std::string> imageExtensions;  // ImageExtentions, lower case, no dots
  bool allowHtml = false;                    // AllowHTMLMail is "1"
  // Readers' replies.
  std::string commentFile;                // SaveCommnetXMLFile; empty: no replies
  bool allowReplies = false;              // AllowRes is not "0"
  std::string webUrl;                     // WebURL
  std::string maxTextChars;               // ResMaxSize as stored
  std::vector<std::string> savedHeaders;  // SaveHTTPReqestHeader, CGI variable names
  bool checkSession = false;              // SpamChkUseSession
  bool checkReferer = false;              // SpamChkReferer
  bool checkSameText = false;             // SpamChkSameMsg
  bool checkDecoy = false;                // SpamChkHiddenFake
  bool checkMarkup = false;               // SpamChkHTMLTags
  std::string checkAgent;                 // SpamChkUseAgent: "0", "1" or "2"
};

// From the hive of the current prefix, opened for reading only.
Site ReadSite();

// "jpg, .PNG,,gif" -> {"jpg", "png", "gif"}.
std::vector<std::string> ExtensionList(const std::string& text);

// "remote_addr, User-Agent,,REMOTE_ADDR" -> {"REMOTE_ADDR", "HTTP_USER_AGENT"}:
// CGI names in any case, or a header's own name (with "-") for its HTTP_
// variable, each once; names of other characters are left out.
std::vector<std::string> VariableList(const std::string& text);

}  // namespace web
