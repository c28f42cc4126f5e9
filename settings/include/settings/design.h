// The design values of Form1: what every control carries before start-up
// fills it. The Qt window and the in-memory form both build from this table,
// so a default lives in one place only.
#pragma once

#include <array>
#include <string_view>

namespace settings::design {

inline constexpr int kTextBoxes = 26;
inline constexpr int kCheckBoxes = 8;
inline constexpr int kLabels = 28;
inline constexpr int kCommands = 3;

inline constexpr std::string_view kFormCaption = "Quillpost3 ";

// The display page on this machine's own web server; the default of WebURL.
inline constexpr std::string_view kDisplayPageAddress = "http://localhost/Quillpost3/display.asp";

struct TextBox {
  std::string_view initialText;
  std::string_view tag;
};

// Index 0 is unused so that Text1 is kTextBox[1].
inline constexpr std::array<TextBox, kTextBoxes + 1> kTextBox = {{
    {},                         // (none)
    {},                         // Text1  POP3ServerHost
    {},                         // Text2  POP3ServerUserName
    {},                         // Text3  POP3ServerPassword
    {},                         // Text4  BASP21TempDir
    {},                         // Text5  BASP21AttachFileTempDir
    {"110", "110"},             // Text6  POP3ServerPort
    {},                         // Text7  POP3Interval (no Tag; its check falls back to "15")
    {},                         // Text8  SaveXMLFile
    {},                         // Text9  AttachFileDir
    {},                         // Text10 AttachFileURL
    {},                         // Text11 NoSaveMailHeader
    {},                         // Text12 POP3AllowMailAddress
    {},                         // Text13 ImageExtentions
    {},                         // Text14 SaveCommnetXMLFile
    {},                         // Text15 SaveHTTPReqestHeader
    {},                         // Text16 AlertMailAddressSMTPServer
    {},                         // Text17 AlertMailAddress
    {"", "edit.asp"},           // Text18 WebEdit (Tag applied by nothing)
    {"", "Web日記です"},        // Text19 thisisTitle
    {"", kDisplayPageAddress},  // Text20 WebURL
    {"", "c:\\temp\\rss.xml"},  // Text21 RSSSavePath (Tag applied by nothing)
    {},                         // Text22 AlertMailAddressFrom (holds no setting)
    {"", "0"},                  // Text23 ResMaxSize
    {"", "30"},                 // Text24 AlertMailInterval
    {"", "0"},                  // Text25 SpamChkUseAgent
    {"0", "0"},                 // Text26 RSSListMax
}};

inline constexpr std::array<std::string_view, kCheckBoxes + 1> kCheckCaption = {
    "",
    "メールにHTMLを許可",
    "SSL必須?",
    "AllowRes",
    "SpamChkUseSession",
    "SpamChkReferer",
    "SpamChkSameMsg",
    "SpamChkHiddenFake",
    "SpamChkHTMLTags",
};

struct Label {
  std::string_view caption;
  std::string_view tag;
};

inline constexpr std::array<Label, kLabels + 1> kLabel = {{
    {},
    {"POP3 ServerAddress", ""},
    {"POPユーザ名", ""},
    {"POP パスワード", ""},
    {"メール受信一時フォルダ", ""},
    {"添付ファイル一時フォルダ", ""},
    {"POP3 Port", ""},
    {"メールチェック間隔(分)", ""},
    {"Label8", ""},  // the tick counter
    {"保存ファイル名", ""},
    {"添付ファイル保存ディレクトリ", ""},
    {"添付ディレクトリのURL", ""},
    {"保存しないメールヘッダ", ""},
    {"受信許可アドレス", ""},
    {"Label14", "0"},  // the attachment counter; its Tag is the counter's default
    {"画像ファイルの拡張子", ""},
    {"Label16", ""},  // the result of the last receive call
    {"レス保存ファイル名", ""},
    {"レス保存ヘッダ", ""},
    {"AlertMailAddressSMTPServer", ""},
    {"AlertMailAddress", ""},
    {"Web編集用ASP", ""},
    {"Web閲覧ページのタイトル", ""},
    {"Web閲覧ページのURL", ""},
    {"RSS保存ファイルパス", ""},
    {"AlertMailAddressFrom", ""},
    {"ResMaxSize", ""},
    {"AlertMailInterval", ""},
    {"SpamChkUseAgent", ""},
}};

inline constexpr std::array<std::string_view, kCommands + 1> kCommandCaption = {
    "",
    "Save",
    "Fin",
    "パスワードの保存について",
};

inline constexpr bool kTimerEnabled = true;
inline constexpr int kTimerIntervalMs = 60000;

}  // namespace settings::design
