// Qt's own messages (a missing runtime folder, a font that cannot be found)
// as lines of the program's journal: prefixed like every other line on
// standard error and one line each, so a service's journal reads as one log.
#pragma once

#include <QString>
#include <QtGlobal>
#include <string>

namespace window {

// The text with each line break (CR LF, LF or CR) turned into a blank.
QString WithoutLineBreaks(QString text);

// The line a Qt message becomes, without its final line break:
// "Quillpost3: qt: warning: ...".
std::string QtMessageLine(QtMsgType type, const QString& message);

// From now on every message of Qt goes to standard error as QtMessageLine;
// returns the handler that was in place.
QtMessageHandler SendQtMessagesToStandardError();

}  // namespace window
