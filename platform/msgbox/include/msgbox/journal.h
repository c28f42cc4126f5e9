// The journal: the lines a program writes on standard error, one event a
// line, each beginning with the program's name. The intake's reports, a
// message box without a screen and Qt's own messages are all written here,
// so that a service's journal reads as one log whatever wrote the line.
#pragma once

#include <string>
#include <string_view>

namespace msgbox {

// "<program>: <text>", each line break of the text (CR LF, LF or CR) a
// blank: one event, one line. Without the final line feed.
std::string JournalLine(std::string_view program, std::string_view text);

// Writes JournalLine and a line feed to standard error in one write, and
// flushes it: a line from another thread never lands inside this one.
void WriteJournalLine(std::string_view program, std::string_view text);

}  // namespace msgbox
