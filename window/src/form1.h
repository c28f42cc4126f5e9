// Form1, the settings window: every control of the form at its place, the
// field checks when the focus leaves a box, the path drops and the three
// commands. It is the settings::Form the program's logic works on, and it
// owns the intake::Program whose events it forwards.
#pragma once

#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "intake/program.h"
#include "settings/design.h"
#include "settings/form.h"
#include "settings/settings.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace window {

class TextField;

class Form1 : public QWidget, public settings::Form {
 public:
  explicit Form1(QWidget* parent = nullptr);
  ~Form1() override;

  // The Load event: runs start-up, then lets Timer1 run when start-up left it
  // enabled. Call it before the window is shown.
  void Load();
  // A stop request (SIGTERM, SIGINT) reached the window's loop: ends the
  // program as Fin does, at once between passes.
  void StopRequested();

  // settings::Form
  std::string Text(int n) const override;
  void SetText(int n, const std::string& text) override;
  std::string Tag(int n) const override;
  bool Checked(int n) const override;
  void SetChecked(int n, bool checked) override;
  std::string LabelCaption(int n) const override;
  void SetLabelCaption(int n, const std::string& caption) override;
  std::string LabelTag(int n) const override;
  std::string LabelToolTip(int n) const override;
  void SetLabelToolTip(int n, const std::string& text) override;
  std::string CommandCaption(int n) const override;
  bool TimerEnabled() const override;
  void SetTimerEnabled(bool enabled) override;
  [[noreturn]] void EndProgram() override;

  // The handlers behind the events of the controls.
  void FieldLostFocus(int box);
  void AcceptDroppedPath(int box, const std::vector<std::string>& droppedPaths, bool isFolder);
  void SaveClicked();
  void FinClicked();
  void ExplanationClicked();

  QLineEdit* TextBox(int n) const;
  QCheckBox* CheckBox(int n) const;
  QLabel* Label(int n) const;
  QPushButton* Command(int n) const;
  QTimer* Timer1() const { return timer1_; }
  intake::Program& program() { return program_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  template <typename Handler>
  void Guarded(Handler&& handler);

  std::array<TextField*, settings::design::kTextBoxes + 1> text_{};
  std::array<QCheckBox*, settings::design::kCheckBoxes + 1> check_{};
  std::array<QLabel*, settings::design::kLabels + 1> label_{};
  // The captions as the program set them; a label may show less of one.
  std::array<std::string, settings::design::kLabels + 1> caption_{};
  std::array<int, settings::design::kLabels + 1> captionWidth_{};  // pixels; 0: any
  std::array<QPushButton*, settings::design::kCommands + 1> command_{};
  QFrame* line1_ = nullptr;
  QTimer* timer1_ = nullptr;
  bool timerEnabled_ = settings::design::kTimerEnabled;  // Timer1's Enabled
  bool loaded_ = false;                                  // start-up has finished
  bool inTick_ = false;
  // The values Save writes as the key held them when the window last loaded
  // or saved them: Save asks before it writes over another writer's change.
  std::optional<settings::StoredSettings> seen_;
  intake::Program program_;
};

}  // namespace window
