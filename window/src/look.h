// What the program looks like and how it talks to the user beyond the window:
// the font, the style, the icon and the message boxes.
#pragma once

#include <QFont>
#include <QIcon>
#include <string>

#include "msgbox/msgbox.h"

class QApplication;

namespace window {

// A Japanese UI font at the size of the form's design (12-pixel rows).
QFont UiFont();
// The program's own 32 x 32 icon of 16 colours.
QIcon ProgramIcon();

// Style, font, icon and the message box presenter for the whole application.
// The program and the window tests call it right after creating the
// QApplication.
void PrepareApplication(QApplication& app);

// The message box front: a modal box with the title, the text, the OK button
// and no icon; without a screen (the offscreen or minimal platform, as under a
// service host) the title and text go to standard error and it returns at once.
void ShowMessageBox(const std::string& title, const std::string& text);

// The question front: a modal box with the title, the text and the buttons
// はい and いいえ, the default one taking Enter and いいえ taking Escape;
// without a screen the question goes to standard error and the default
// answer is the answer.
msgbox::Answer AskWithMessageBox(const std::string& title, const std::string& text,
                                 msgbox::Answer defaultAnswer);

}  // namespace window
