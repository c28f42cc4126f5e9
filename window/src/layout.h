// Where every control of Form1 stands, what its tooltip says and how its box
// behaves. Positions are in twips from the top-left corner of the client area,
// as the form was designed; Px() turns them into pixels (15 twips a pixel).
// The texts a control starts with (captions, Tags, initial texts) are not here:
// they live in settings/design.h, shared with the in-memory form.
#pragma once

#include <array>
#include <string_view>

namespace window::layout {

constexpr int Px(int twips) { return twips / 15; }

inline constexpr int kClientWidth = 9780;
inline constexpr int kClientHeight = 7530;
inline constexpr int kTextBoxHeight = 270;
inline constexpr int kButtonHeight = 255;  // check boxes and command buttons

enum class Drop { None, Folder, File };

struct TextBox {
  int number;  // Text<n>
  int left, top, width;
  int label;  // Label<n> beside it; 0 for none
  int labelLeft;
  int labelTop;  // -1: on the row of the box
  std::string_view tooltip;
  std::string_view labelTooltip;  // empty: the box's tooltip
  bool imeOff;
  bool right;
  bool masked;
  Drop drop;
  bool fieldCheck;  // checked when the focus leaves it
};

// The tables keep one control to a row (or two), as the form lists them.
// clang-format off
inline constexpr std::array<TextBox, 26> kTextBoxes = {{
    // Left block, top to bottom.
    {2, 1440, 120, 2055, 2, 120, -1, "POPユーザ名", {}, true, false, false, Drop::None, false},
    {1, 5400, 120, 2055, 1, 3720, -1, "POP サーバのアドレス", {}, true, false, false, Drop::None,
     false},
    {3, 1440, 480, 2055, 3, 120, -1, "POP パスワード", {}, true, false, true, Drop::None, false},
    {6, 5400, 480, 495, 6, 4560, -1, "ポート番号", {}, true, true, false, Drop::None, true},
    {4, 2280, 840, 3615, 4, 360, -1, "メール受信一時フォルダ", {}, false, false, false,
     Drop::Folder, false},
    {5, 2280, 1200, 3615, 5, 240, -1, "メール受信一時フォルダ(添付ファイル)", {}, false, false,
     false, Drop::Folder, false},
    {9, 2280, 1560, 3615, 10, 0, -1, "添付ファイル保存ディレクトリ", {}, false, false, false,
     Drop::Folder, false},
    {10, 2280, 1920, 1695, 11, 480, -1, "添付ファイル保存されたディレクトリのURL", {}, true,
     false, false, Drop::None, false},
    {7, 6000, 1920, 855, 7, 4200, -1, "メールチェック間隔(分)", "空文字にすると、チェックしない",
     true, true, false, Drop::None, true},
    {8, 1800, 2280, 5655, 9, 480, -1, "保存ファイル名(XML形式で保存されます)", {}, false, false,
     false, Drop::File, false},
    {14, 1800, 2640, 5655, 17, 240, -1, "Webからのコメントを保存するファイル名", {}, false, false,
     false, Drop::File, false},
    {11, 1920, 3000, 5535, 12, 0, -1, "受信メールで保存したくないヘッダ一覧(「:」区切り)", {},
     true, false, false, Drop::None, false},
    {12, 1920, 3360, 5535, 13, 480, -1, "受信許可アドレス(「,」区切り)", {}, true, false, false,
     Drop::None, false},
    {13, 1920, 3720, 5535, 15, 120, -1, "画像ファイルの拡張子を「,」区切り", {}, true, false,
     false, Drop::None, false},
    {15, 1920, 4080, 5535, 18, 600, -1,
     "コメントを保存する時に、保存するHTTPヘッダをカンマ区切り", {}, false, false, false,
     Drop::None, false},
    {16, 2520, 4440, 4935, 19, 120, -1, "コメントがあった時の通知に使うメールサーバ", {}, false,
     false, false, Drop::None, false},
    {17, 2520, 4800, 4935, 20, 1080, -1, "レスがあった事を知らせるメールアドレス", {}, false,
     false, false, Drop::None, false},
    {22, 2520, 5160, 4935, 25, 720, -1, "レスがあった事を知らせるメールのFromアドレス", {},
     false, false, false, Drop::None, false},
    {18, 2520, 5520, 3615, 21, 1200, -1, "Webから編集できようにするASP", {}, false, false, false,
     Drop::None, false},
    {19, 2160, 5880, 3615, 22, 120, -1, "display.aspのタイトルを入力", {}, false, false, false,
     Drop::None, true},
    {20, 2160, 6240, 3615, 23, 240, -1, "Display.aspのURLを指定", {}, false, false, false,
     Drop::None, true},
    {21, 2160, 6585, 3615, 24, 360, 6600,
     "RSSを保存するパスとファイル名(空文字の場合RSS配信の中止)", {}, false, false, false,
     Drop::None, false},
    {26, 6120, 6600, 735, 0, 0, -1, "RSSとして記録する件数の最大値", {}, true, true, false,
     Drop::None, false},
    // Right block.
    {23, 8760, 1920, 855, 26, 7680, -1, "Webからのコメントの最大サイズを指定", {}, true, true,
     false, Drop::None, true},
    {24, 8760, 2640, 855, 27, 7800, 2400, "Webからのレスを通知するメールり間隔(分)", {}, true,
     true, false, Drop::None, true},
    {25, 9360, 3120, 255, 28, 7800, -1,
     "User-Agentを使ったコメントスパムチェックを行なうかどうか[0:無効、1:空文字かどうか、2:"
     "セッション使ったチェック]",
     {}, true, true, false, Drop::None, true},
}};
// clang-format on

struct Button {
  int number;  // Check<n> or Command<n>
  int left, top, width, height;
  std::string_view tooltip;
};

inline constexpr std::array<Button, 8> kCheckBoxes = {{
    {2, 6240, 5520, 1215, kButtonHeight, "Web編集用ASPへのリンクはSSLにするかどうか?"},
    {1, 960, 6840, 2055, kButtonHeight, "メールからの記事投稿でHTMLを禁止するか許可するか"},
    {3, 7800, 240, 1215, kButtonHeight, "Webサイトでレスを許可するかどうか"},
    {4, 7800, 720, 1935, kButtonHeight, "セッション管理型コメントスパムを行なうかどうか"},
    {5, 7800, 1080, 1935, kButtonHeight, "Refererを使ったコメントスパムチェックを行なうかどうか"},
    {6, 7800, 1440, 1935, kButtonHeight, "直前のメッセージの連続投稿の禁止する"},
    {7, 7680, 3600, 1935, kButtonHeight,
     "偽のhiddenフィールドを用意して空でなければコメントスパム"},
    {8, 7680, 3960, 1935, kButtonHeight, {}},
}};

inline constexpr std::array<Button, 3> kCommands = {{
    {1, 6120, 480, 1215, kButtonHeight, "レジストリに保存"},
    {2, 6120, 840, 1215, kButtonHeight, "セーブしないで終了する"},
    {3, 6120, 1200, 1215, 495, "ちょっとした Tips を表示"},
}};

// The labels that stand alone and show the program's state.
struct StateLabel {
  int number;
  int left, top;
  std::string_view tooltip;
};

inline constexpr std::array<StateLabel, 3> kStateLabels = {{
    {8, 6960, 1920, "タイマーのカウント"},
    {16, 120, 6840, {}},
    {14, 5760, 7080, "添付ファイルの通し番号です"},
}};

// Line1, the vertical line between the two blocks.
inline constexpr int kLineX = 7560;
inline constexpr int kLineTop = 120;
inline constexpr int kLineBottom = 6720;

// The Tab key walks the controls in this order; the window opens with the
// focus in the first.
// clang-format off
inline constexpr std::array<std::string_view, 37> kTabOrder = {
    "Text2",  "Text1",  "Text3",    "Text6",    "Text4",    "Text5",  "Text9",  "Text10",
    "Text7",  "Text8",  "Text14",   "Text11",   "Text12",   "Text13", "Text15", "Text16",
    "Text17", "Text22", "Text18",   "Check2",   "Text19",   "Text20", "Text21", "Check1",
    "Check3", "Check4", "Check5",   "Check6",   "Text23",   "Text24", "Text25", "Check7",
    "Command1", "Command2", "Command3", "Check8", "Text26",
};
// clang-format on

}  // namespace window::layout
