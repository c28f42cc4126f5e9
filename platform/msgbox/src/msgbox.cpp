/*
 * Routes message boxes and questions either to an installed callback or to the journal. The
 * callbacks and the preset answer are shared between threads, so gMutex guards them. Show and Ask
 * copy what they need under the lock and act after releasing it. In Ask a preset answer wins over
 * the asker, and the asker over the default.
 */
#include "msgbox/msgbox.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "msgbox/journal.h"

namespace msgbox {
namespace {
std::mutex gMutex;
Presenter gPresenter;
Asker gAsker;
std::optional<Answer> gNextAnswer;

// One box, one line of the journal, under the name of the program that
// shows it (a tool has its own).
void WriteBoxLine(const std::string& title, const std::string& text, const char* end) {
  WriteJournalLine(program_invocation_short_name, "[" + title + "] " + text + end);
}
}  // namespace

void ShowOnStandardError(const std::string& title, const std::string& text) {
  WriteBoxLine(title, text, "");
}

void AskOnStandardError(const std::string& title, const std::string& text, Answer answer) {
  WriteBoxLine(title, text, answer == Answer::Yes ? " -> はい" : " -> いいえ");
}

Answer Ask(std::string_view title, std::string_view text, Answer defaultAnswer) {
  Asker a;
  std::optional<Answer> preset;
  {
    std::lock_guard lock(gMutex);
    a = gAsker;
    // Taking and clearing the preset under one lock makes it answer a single question, even when
    // two threads ask at once.
    preset = std::exchange(gNextAnswer, std::nullopt);
  }
  const std::string t(title), x(text);
  if (preset) {
    AskOnStandardError(t, x, *preset);
    return *preset;
  }
  // Runs unlocked: gMutex is not recursive, so an asker that itself calls Ask or SetAsker would
  // otherwise deadlock.
  if (a) return a(t, x, defaultAnswer);
  AskOnStandardError(t, x, defaultAnswer);
  return defaultAnswer;
}

Asker SetAsker(Asker asker) {
  std::lock_guard lock(gMutex);
  std::swap(asker, gAsker);
  return asker;
}

void SetNextAnswer(Answer answer) {
  std::lock_guard lock(gMutex);
  gNextAnswer = answer;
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
