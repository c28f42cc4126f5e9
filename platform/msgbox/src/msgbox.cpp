#include "msgbox/msgbox.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace msgbox {
namespace {
std::mutex gMutex;
Presenter gPresenter;
}  // namespace

void ShowOnStandardError(const std::string& title, const std::string& text) {
  // One box, one line, so that a journal reads one event a line: each line
  // break of the text (CR LF, LF or CR) becomes a blank.
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  // Prefixed with the program's name like every other line it writes.
  std::fprintf(stderr, "%s: [%s] %s\n", program_invocation_short_name, title.c_str(), line.c_str());
  std::fflush(stderr);
}

void Show(std::string_view title, std::string_view text) {
  Presenter p;
  {
    std::lock_guard lock(gMutex);
    p = gPresenter;
  }
  if (p)
    p(std::string(title), std::string(text));
  else
    ShowOnStandardError(std::string(title), std::string(text));
}

Presenter SetPresenter(Presenter presenter) {
  std::lock_guard lock(gMutex);
  std::swap(presenter, gPresenter);
  return presenter;
}

}  // namespace msgbox
