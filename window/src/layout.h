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
  int number = 0;  // Text<n>
  int left = 0, top = 0, width = 0;
  int label = 0;  // Label<n> beside it; 0 for none
  int labelLeft = 0;
  int labelTop = -1;  // -1: on the row of the box
  std::string_view tooltip;
  std::string_view labelTooltip;  // empty: the box's tooltip
  bool imeOff = false;            // direct keyboard input only
  bool right = false;             // text aligned to the right
  bool masked = false;            // a mask character for each character
  Drop drop = Drop::None;
  bool fieldCheck = false;  // checked when the focus leaves it
};

// One control to a row, as the form lists them; what a row leaves out keeps
// the member's default.
// clang-format off
inline constexpr std::array<TextBox, 26> kTextBoxes = {{
    // Left block, top to bottom.
    {.number = 2, .left = 1440, .top = 120, .width = 2055, .label = 2, .labelLeft = 120,
     .tooltip = "POPユーザ名", .imeOff = true},
    {.number = 1, .left = 5400, .top = 120, .width = 2055, .label = 1, .labelLeft = 3720,
     .tooltip = "POP サーバのアドレス", .imeOff = true},
    {.number = 3, .left = 1440, .top = 480, .width = 2055, .label = 3, .labelLeft = 120,
     .tooltip = "POP パスワード", .imeOff = true, .masked = true},
    {.number = 6, .left = 5400, .top = 480, .width = 495, .label = 6, .labelLeft = 4560,
     .tooltip = "ポート番号", .imeOff = true, .right = true, .fieldCheck = true},
    {.number = 4, .left = 2280, .top = 840, .width = 3615, .label = 4, .labelLeft = 360,
     .tooltip = "メール受信一時フォルダ", .drop = Drop::Folder},
    {.number = 5, .left = 2280, .top = 1200, .width = 3615, .label = 5, .labelLeft = 240,
     .tooltip = "メール受信一時フォルダ(添付ファイル)", .drop = Drop::Folder},
    {.number = 9, .left = 2280, .top = 1560, .width = 3615, .label = 10, .labelLeft = 0,
     .tooltip = "添付ファイル保存ディレクトリ", .drop = Drop::Folder},
    {.number = 10, .left = 2280, .top = 1920, .width = 1695, .label = 11, .labelLeft = 480,
     .tooltip = "添付ファイル保存されたディレクトリのURL", .imeOff = true},
    {.number = 7, .left = 6000, .top = 1920, .width = 855, .label = 7, .labelLeft = 4200,
     .tooltip = "メールチェック間隔(分)", .labelTooltip = "空文字にすると、チェックしない",
     .imeOff = true, .right = true, .fieldCheck = true},
    {.number = 8, .left = 1800, .top = 2280, .width = 5655, .label = 9, .labelLeft = 480,
     .tooltip = "保存ファイル名(XML形式で保存されます)", .drop = Drop::File},
    {.number = 14, .left = 1800, .top = 2640, .width = 5655, .label = 17, .labelLeft = 240,
     .tooltip = "Webからのコメントを保存するファイル名", .drop = Drop::File},
    {.number = 11, .left = 1920, .top = 3000, .width = 5535, .label = 12, .labelLeft = 0,
     .tooltip = "受信メールで保存したくないヘッダ一覧(「:」区切り)", .imeOff = true},
    {.number = 12, .left = 1920, .top = 3360, .width = 5535, .label = 13, .labelLeft = 480,
     .tooltip = "受信許可アドレス(「,」区切り)", .imeOff = true},
    {.number = 13, .left = 1920, .top = 3720, .width = 5535, .label = 15, .labelLeft = 120,
     .tooltip = "画像ファイルの拡張子を「,」区切り", .imeOff = true},
    {.number = 15, .left = 1920, .top = 4080, .width = 5535, .label = 18, .labelLeft = 600,
     .tooltip = "コメントを保存する時に、保存するHTTPヘッダをカンマ区切り"},
    {.number = 16, .left = 2520, .top = 4440, .width = 4935, .label = 19, .labelLeft = 120,
     .tooltip = "コメントがあった時の通知に使うメールサーバ"},
    {.number = 17, .left = 2520, .top = 4800, .width = 4935, .label = 20, .labelLeft = 1080,
     .tooltip = "レスがあった事を知らせるメールアドレス"},
    {.number = 22, .left = 2520, .top = 5160, .width = 4935, .label = 25, .labelLeft = 720,
     .tooltip = "レスがあった事を知らせるメールのFromアドレス"},
    {.number = 18, .left = 2520, .top = 5520, .width = 3615, .label = 21, .labelLeft = 1200,
     .tooltip = "Webから編集できようにするASP"},
    {.number = 19, .left = 2160, .top = 5880, .width = 3615, .label = 22, .labelLeft = 120,
     .tooltip = "display.aspのタイトルを入力", .fieldCheck = true},
    {.number = 20, .left = 2160, .top = 6240, .width = 3615, .label = 23, .labelLeft = 240,
     .tooltip = "Display.aspのURLを指定", .fieldCheck = true},
    {.number = 21, .left = 2160, .top = 6585, .width = 3615, .label = 24, .labelLeft = 360,
     .labelTop = 6600, .tooltip = "RSSを保存するパスとファイル名(空文字の場合RSS配信の中止)"},
    {.number = 26, .left = 6120, .top = 6600, .width = 735,
     .tooltip = "RSSとして記録する件数の最大値", .imeOff = true, .right = true},
    // Right block.
    {.number = 23, .left = 8760, .top = 1920, .width = 855, .label = 26, .labelLeft = 7680,
     .tooltip = "Webからのコメントの最大サイズを指定", .imeOff = true, .right = true,
     .fieldCheck = true},
    {.number = 24, .left = 8760, .top = 2640, .width = 855, .label = 27, .labelLeft = 7800,
     .labelTop = 2400, .tooltip = "Webからのレスを通知するメールり間隔(分)", .imeOff = true,
     .right = true, .fieldCheck = true},
    {.number = 25, .left = 9360, .top = 3120, .width = 255, .label = 28, .labelLeft = 7800,
     .tooltip = "User-Agentを使ったコメントスパムチェックを行なうかどうか[0:無効、1:空文字かどうか、2:"
                "セッション使ったチェック]",
     .imeOff = true, .right = true, .fieldCheck = true},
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

// The command buttons, named by what a click does.
namespace command {
inline constexpr int Save = 1;         // Command1: the settings into the hive
inline constexpr int Fin = 2;          // Command2: the counter stored, the program ends
inline constexpr int Explanation = 3;  // Command3: the tips on the password
}  // namespace command

inline constexpr std::array<Button, 3> kCommands = {{
    {command::Save, 6120, 480, 1215, kButtonHeight, "レジストリに保存"},
    {command::Fin, 6120, 840, 1215, kButtonHeight, "セーブしないで終了する"},
    {command::Explanation, 6120, 1200, 1215, 495, "ちょっとした Tips を表示"},
}};

constexpr int CheckBoxLeft(int number) {
  for (const auto& c : kCheckBoxes)
    if (c.number == number) return c.left;
  return 0;
}

// The labels that stand alone and show the program's state.
struct StateLabel {
  int number = 0;
  int left = 0, top = 0;
  std::string_view tooltip;
  // Where a long caption must end, shortened with an ellipsis and shown whole
  // in the tooltip; 0: the label grows with its caption.
  int rightEdge = 0;
};

// Label16 shares its row with Check1 and ends where Check1 begins.
inline constexpr std::array<StateLabel, 3> kStateLabels = {{
    {.number = 8, .left = 6960, .top = 1920, .tooltip = "タイマーのカウント"},
    {.number = 16, .left = 120, .top = 6840, .rightEdge = CheckBoxLeft(1)},
    {.number = 14, .left = 5760, .top = 7080, .tooltip = "添付ファイルの通し番号です"},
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
