/*
 * Builds the starting state for the window tests: components are registered first, then folders
 * and files are made, and the settings that point at them are written last. The returned paths are
 * the ones stored in the settings, so a test can compare the two. StoredValue reads back through
 * the same key prefix that FillHive writes under.
 */
#include "filled_hive.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "automation/variant.h"
#include "registry/shell.h"
#include "testsupport/prefix.h"

namespace windowtest {

// May be called again on the same root and prefix, as the test of an import under an open window
// does: existing folders are no error and the same value names are written again.
Installation FillHive(const std::filesystem::path& root) {
  for (const char* lib :
       {"libbasp21.so", "libletterwise.so", "libsealbox.so", "libQuillpostDLL.so"}) {
    // Stops at the first failure, before any folder or setting is made; libraries registered
    // earlier in the loop stay registered.
    if (!testsupport::RegisterServer(lib))
      throw std::runtime_error(std::string("cannot register ") + lib);
  }
  Installation in;
  in.mailFolder = root / "mail";
  in.attachFolder = root / "attach";
  in.publishFolder = root / "www" / "att";
  in.diaryFile = root / "www" / "diary.xml";
  in.commentFile = root / "www" / "comments.xml";
  // Parents are created too: root/www/att also brings root/www, which the two files written next
  // need.
  for (const auto& f : {in.mailFolder, in.attachFolder, in.publishFolder})
    std::filesystem::create_directories(f);
  testsupport::WriteFile(in.diaryFile, "");
  testsupport::WriteFile(in.commentFile, "");

  // Folder values get a trailing "/" that the Installation paths lack, so a comparison must add
  // it. The password goes in as plain text with its flag at "0". RSSSavePath names a file that is
  // not created here.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"POP3ServerHost", "pop.example.jp"},
      {"POP3ServerPort", "995"},
      {"POP3ServerUserName", "diary"},
      {"POP3ServerPassword", "sakura-2024"},
      {"POP3ServerPasswordFlg", "0"},
      {"preHeaderName", "M_"},
      {"BASP21TempDir", in.mailFolder.string() + "/"},
      {"BASP21AttachFileTempDir", in.attachFolder.string() + "/"},
      {"POP3Interval", "5"},
      {"SaveXMLFile", in.diaryFile.string()},
      {"SaveCommnetXMLFile", in.commentFile.string()},
      {"AttachFileDir", in.publishFolder.string() + "/"},
      {"AttachFileURL", "http://localhost/Quillpost3/att/"},
      {"NoSaveMailHeader", "received:x-mailer:message-id"},
      {"SaveHTTPReqestHeader", "user-agent,referer"},
      {"POP3AllowMailAddress", "writer@example.jp,mobile@example.jp"},
      {"AttachFileID", "57"},
      {"ImageExtentions", "jpg,gif,png"},
      {"AllowHTMLMail", "0"},
      {"AlertMailAddressSMTPServer", "smtp.example.jp"},
      {"AlertMailAddress", "writer@example.jp"},
      {"WebEdit", "edit.asp"},
      {"WebEditSSL", "1"},
      {"thisisTitle", "桜の日記"},
      {"WebURL", "http://localhost/Quillpost3/display.asp"},
      {"RSSSavePath", (root / "www" / "rss.xml").string()},
      {"AllowRes", "1"},
      {"RSSListMax", "15"},
      {"SpamChkUseSession", "1"},
      {"ResMaxSize", "2000"},
      {"AlertMailInterval", "30"},
      {"SpamChkReferer", "1"},
      {"SpamChkSameMsg", "1"},
      {"SpamChkHiddenFake", "0"},
      {"SpamChkHTMLTags", "1"},
      {"SpamChkUseAgent", "1"},
  };
  // kKey ends in a backslash, so appending "POP3Interval" gives
  // HKLM\Software\Quillpost3\POP3Interval. Numbers and switches are stored as text too.
  for (const auto& [name, text] : values)
    registry::RegWrite(std::string(kKey) + name, automation::Variant(text), "REG_SZ");
  return in;
}

std::string StoredValue(const std::string& name) {
  try {
    return registry::RegRead(std::string(kKey) + name).ToText();
  } catch (const std::exception&) {
    // Every std::exception ends here, so a failed read looks the same as an absent value.
    return "<missing>";
  }
}

}  // namespace windowtest
