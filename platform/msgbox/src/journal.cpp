/*
 * Flattens a text to one line under the program's name and hands it to stderr in a single call.
 */
#include "msgbox/journal.h"

#include <cstdio>

namespace msgbox {

std::string JournalLine(std::string_view program, std::string_view text) {
  std::string line;
  line.reserve(program.size() + 2 + text.size());
  line.append(program).append(": ");
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips this CR because its LF gives the blank: "a\r\nb" becomes "a b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  return line;
}

void WriteJournalLine(std::string_view program, std::string_view text) {
  const std::string line = JournalLine(program, text) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace msgbox
