// Message boxes: modal, OK only, no icon, with a title.
//
// The window installs a presenter that shows a real box. Without one (no
// screen, a service host, a test), the title and text go to standard error
// and Show returns as if OK had been pressed, so nothing waits for a click.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace msgbox {

using Presenter = std::function<void(const std::string& title, const std::string& text)>;

void Show(std::string_view title, std::string_view text);

// Installs a presenter and returns the one it replaces (empty: standard error).
Presenter SetPresenter(Presenter presenter);

// Writes "[title] text" to standard error as one line (line breaks become
// blanks), as Show does when no presenter is installed.
void ShowOnStandardError(const std::string& title, const std::string& text);

}  // namespace msgbox
