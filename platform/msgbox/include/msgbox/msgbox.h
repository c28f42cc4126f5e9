// Message boxes: modal, OK only, no icon, with a title; and questions with
// Yes and No.
//
// The window installs a presenter that shows a real box. Without one (no
// screen, a service host, a test), the title and text go to standard error
// and Show returns as if OK had been pressed, so nothing waits for a click.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace msgbox {

using Presenter = std::function<void(const std::string& title, const std::string& text)>;

void Show(std::string_view title, std::string_view text);

// Installs a presenter and returns the one it replaces (empty: standard error).
Presenter SetPresenter(Presenter presenter);

// Writes "[title] text" to standard error as one line of the journal
// (msgbox/journal.h), as Show does when no presenter is installed.
void ShowOnStandardError(const std::string& title, const std::string& text);

// Questions: modal, with the buttons Yes and No, no icon, with a title.
// The window installs an asker that shows a real box. Without one (no
// screen, a service host), the question goes to standard error with the
// answer taken, and `defaultAnswer` is the answer, so nothing waits.
enum class Answer { Yes, No };
using Asker =
    std::function<Answer(const std::string& title, const std::string& text, Answer defaultAnswer)>;

Answer Ask(std::string_view title, std::string_view text, Answer defaultAnswer);

// Installs an asker and returns the one it replaces (empty: standard error).
Asker SetAsker(Asker asker);

// The answer the next question gets, as if its button had been clicked,
// whatever asker is installed: tests preset it. The question and the
// answer still go to standard error.
void SetNextAnswer(Answer answer);

// "[title] text -> はい" (or いいえ) on standard error, as one line.
void AskOnStandardError(const std::string& title, const std::string& text, Answer answer);

}  // namespace msgbox
