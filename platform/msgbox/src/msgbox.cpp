#include "msgbox/msgbox.h"

#include <cstdio>
#include <mutex>

namespace msgbox {
namespace {
std::mutex gMutex;
Presenter gPresenter;
}  // namespace

void ShowOnStandardError(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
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
