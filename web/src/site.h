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
};

// From the hive of the current prefix, opened for reading only.
Site ReadSite();

// "jpg, .PNG,,gif" -> {"jpg", "png", "gif"}.
std::vector<std::string> ExtensionList(const std::string& text);

}  // namespace web
