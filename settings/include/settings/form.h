// The controls of the settings window, as the program's logic sees them.
//
// The controls are the working copy of the settings: start-up fills them,
// a pass reads their current texts, Save writes them back. The logic reaches
// them only through this interface, so it runs and is tested without Qt; the
// window (window/) implements it over real widgets.
#pragma once

#include <string>

namespace settings {

class Form {
 public:
  virtual ~Form() = default;

  // Text1 ... Text26: the text and the Tag (the default text, "" if none).
  virtual std::string Text(int n) const = 0;
  virtual void SetText(int n, const std::string& text) = 0;
  virtual std::string Tag(int n) const = 0;

  // Check1 ... Check8.
  virtual bool Checked(int n) const = 0;
  virtual void SetChecked(int n, bool checked) = 0;

  // Label1 ... Label28: caption and Tag (Label14 has the Tag "0").
  virtual std::string LabelCaption(int n) const = 0;
  virtual void SetLabelCaption(int n, const std::string& caption) = 0;
  virtual std::string LabelTag(int n) const = 0;
  // What the mouse pointer shows over a label. A label whose caption may be
  // cut short (Label16) shows its whole caption there; SetLabelToolTip puts a
  // longer text in its place until the caption is set anew.
  virtual std::string LabelToolTip(int n) const = 0;
  virtual void SetLabelToolTip(int n, const std::string& text) = 0;

  // Command1 ... Command3.
  virtual std::string CommandCaption(int n) const = 0;

  // Timer1.
  virtual bool TimerEnabled() const = 0;
  virtual void SetTimerEnabled(bool enabled) = 0;

  // Ends the program at once: no statement after the call runs and no
  // further event is handled. Never returns.
  [[noreturn]] virtual void EndProgram() = 0;
};

}  // namespace settings
