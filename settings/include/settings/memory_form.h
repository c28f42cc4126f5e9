// A Form without a screen: the controls as plain values, starting from the
// design values of Form1. Tests and headless runs drive the program's logic
// over it.
#pragma once

#include <array>
#include <string>

#include "settings/design.h"
#include "settings/form.h"

namespace settings {

// What EndProgram throws: the program has ended, and the caller that runs
// the logic (a test, a headless run) catches it where the process would end.
// It is no std::exception, so that no handler of a failure on the way takes
// the end for one of its failures.
class ProgramEnded {};

class MemoryForm : public Form {
 public:
  MemoryForm();

  std::string Text(int n) const override;
  void SetText(int n, const std::string& text) override;
  std::string Tag(int n) const override;

  bool Checked(int n) const override;
  void SetChecked(int n, bool checked) override;

  std::string LabelCaption(int n) const override;
  void SetLabelCaption(int n, const std::string& caption) override;
  std::string LabelTag(int n) const override;
  // Empty until set; a caption set anew empties it.
  std::string LabelToolTip(int n) const override;
  void SetLabelToolTip(int n, const std::string& text) override;

  std::string CommandCaption(int n) const override;
  void SetCommandCaption(int n, const std::string& caption);

  bool TimerEnabled() const override { return timerEnabled_; }
  void SetTimerEnabled(bool enabled) override { timerEnabled_ = enabled; }

  // Records the end and throws ProgramEnded.
  [[noreturn]] void EndProgram() override;
  bool ended() const { return ended_; }

 private:
  std::array<std::string, design::kTextBoxes + 1> text_;
  std::array<bool, design::kCheckBoxes + 1> checked_{};
  std::array<std::string, design::kLabels + 1> caption_;
  std::array<std::string, design::kLabels + 1> toolTip_;
  std::array<std::string, design::kCommands + 1> command_;
  bool timerEnabled_ = design::kTimerEnabled;
  bool ended_ = false;
};

}  // namespace settings
