#include "form1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "checks.h"
#include "end_program.h"
#include "intake/stop.h"
#include "look.h"
#include "msgbox/msgbox.h"
#include "qt_messages.h"
#include "settings/memory_form.h"
#include "settings/password.h"
#include "settings/settings.h"
#include "widgets.h"

namespace window {

namespace design = settings::design;
using layout::Px;

namespace {

// The space kept between a shortened caption and the control after it.
constexpr int kLabelGap = 4;

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) { return text.toStdString(); }

std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}

// A label stands on the row of its field, its text centred on the box.
void PlaceLabel(QLabel* label, int leftTwips, int rowTopTwips) {
  label->adjustSize();
  const int offset = (Px(layout::kTextBoxHeight) - label->height()) / 2;
  label->move(Px(leftTwips), Px(rowTopTwips) + std::max(offset, 0));
}

// A control number that Form1 does not have is a fault of the caller: say
// which one rather than touch a control that is not there.
template <typename Controls>
auto At(const Controls& controls, int n, const char* kind) {
  if (n < 1 || static_cast<size_t>(n) >= controls.size())
    throw std::out_of_range(std::string("Form1 has no ") + kind + std::to_string(n));
  return controls[static_cast<size_t>(n)];
}

}  // namespace

std::function<void()> SetEndProgramHook(std::function<void()> hook) {
  std::swap(hook, Hook());
  return hook;
}

namespace {
[[noreturn]] void Exit(int status) {
  if (Hook()) Hook()();
  // Everything the program keeps is already in the hive, whose writes are
  // each a finished transaction; the process may end without unwinding.
  std::fflush(nullptr);
  std::_Exit(status);
}
}  // namespace

void EndProgramNow(int status) { Exit(status); }

void EndProgramWithError(const std::string& description) {
  msgbox::Show("Error", "エラーが起きたため終了します\r\n" + description);
  Exit(1);
}

template <typename Handler>
void Form1::Guarded(Handler&& handler) {
  // An error must not travel through Qt's event dispatch, which cannot pass
  // it on: it is reported here, at the edge of the event.
  try {
    handler();
  } catch (const settings::ProgramEnded&) {
    throw;  // a test's stand-in for the end of the program
  } catch (const std::exception& e) {
    EndProgramWithError(e.what());
  }
}

Form1::Form1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      program_(*this) {
  setObjectName("Form1");
  setWindowTitle(Q(design::kFormCaption));
  setWindowIcon(ProgramIcon());
  setFont(UiFont());
  // A fixed single border: the window keeps the size of its design.
  setFixedSize(Px(layout::kClientWidth), Px(layout::kClientHeight));
  BuildControls();
}

Form1::~Form1() {
  // The controls go first, while the program their events call into still
  // exists: a box that loses the focus as the window goes runs its check.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void Form1::BuildControls() {
  // Labels first, so that the boxes lie above them should a caption grow.
  for (int n = 1; n <= design::kLabels; ++n) {
    auto* label = new QLabel(Q(design::kLabel[n].caption), this);
    label->setObjectName(QString("Label%1").arg(n));
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
    label_[n] = label;
    caption_[n] = std::string(design::kLabel[n].caption);
  }
  for (const auto& box : layout::kTextBoxes) {
    const int n = box.number;
    auto* field = new TextField(this, n, box.drop, box.fieldCheck);
    field->setObjectName(QString("Text%1").arg(n));
    field->setGeometry(Px(box.left), Px(box.top), Px(box.width), Px(layout::kTextBoxHeight));
    // No length limit: Qt's default of 32767 characters would cut a long
    // list short, and Save would store what is left.
    field->setMaxLength(std::numeric_limits<int>::max());
    field->setText(Q(design::kTextBox[n].initialText));
    field->setToolTip(Q(box.tooltip));
    field->setAlignment((box.right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    if (box.masked) field->setEchoMode(QLineEdit::Password);
    if (box.imeOff) {
      // Direct keyboard input only. Set after the echo mode, which resets it.
      field->setAttribute(Qt::WA_InputMethodEnabled, false);
      field->setInputMethodHints(field->inputMethodHints() | Qt::ImhLatinOnly);
    }
    text_[n] = field;
    if (box.label != 0) {
      QLabel* label = label_[box.label];
      label->setToolTip(Q(box.labelTooltip.empty() ? box.tooltip : box.labelTooltip));
      PlaceLabel(label, box.labelLeft, box.labelTop >= 0 ? box.labelTop : box.top);
    }
  }
  for (const auto& c : layout::kCheckBoxes) {
    auto* check = new QCheckBox(Q(design::kCheckCaption[c.number]), this);
    check->setObjectName(QString("Check%1").arg(c.number));
    check->setGeometry(Px(c.left), Px(c.top), Px(c.width), Px(c.height));
    check->setToolTip(Q(c.tooltip));
    check->setTristate(false);
    check_[c.number] = check;
  }
  for (const auto& c : layout::kCommands) {
    auto* button = new WrappingButton(Q(design::kCommandCaption[c.number]), this);
    button->setObjectName(QString("Command%1").arg(c.number));
    button->setGeometry(Px(c.left), Px(c.top), Px(c.width), Px(c.height));
    button->setToolTip(Q(c.tooltip));
    // Neither Enter nor Escape runs a command.
    button->setAutoDefault(false);
    button->setDefault(false);
    command_[c.number] = button;
  }
  for (const auto& s : layout::kStateLabels) {
    label_[s.number]->setToolTip(Q(s.tooltip));
    PlaceLabel(label_[s.number], s.left, s.top);
    if (s.rightEdge > 0) captionWidth_[s.number] = Px(s.rightEdge) - Px(s.left) - kLabelGap;
  }

  line1_ = new QFrame(this);
  line1_->setObjectName("Line1");
  line1_->setFrameShape(QFrame::VLine);
  line1_->setFrameShadow(QFrame::Plain);
  line1_->setLineWidth(1);
  line1_->setGeometry(Px(layout::kLineX), Px(layout::kLineTop), 1,
                      Px(layout::kLineBottom) - Px(layout::kLineTop) + 1);

  timer1_ = new QTimer(this);
  timer1_->setObjectName("Timer1");
  timer1_->setInterval(design::kTimerIntervalMs);
  connect(timer1_, &QTimer::timeout, this, [this] {
    inTick_ = true;
    Guarded([this] {
      program_.TimerTick();
      // A stop asked for during the tick ends the program now that the pass
      // (when the tick ran one: it set the counter back to 0) has saved what
      // it had.
      if (intake::StopRequested()) program_.EndOnStopRequest(program_.tickCounter() == 0);
    });
    inTick_ = false;
  });

  using namespace layout::command;
  connect(command_[Save], &QPushButton::clicked, this, [this] { SaveClicked(); });
  connect(command_[Fin], &QPushButton::clicked, this, [this] { FinClicked(); });
  connect(command_[Explanation], &QPushButton::clicked, this, [this] { ExplanationClicked(); });

  QWidget* first = nullptr;
  QWidget* previous = nullptr;
  for (std::string_view name : layout::kTabOrder) {
    auto* w = findChild<QWidget*>(Q(name), Qt::FindDirectChildrenOnly);
    if (previous) setTabOrder(previous, w);
    if (!first) first = w;
    previous = w;
  }
  first->setFocus(Qt::OtherFocusReason);
}

void Form1::Load() {
  Guarded([this] {
    program_.Load();
    // After the password step, which may have stored the password anew.
    seen_ = settings::StoredSettings::Read();
  });
  // Only now may Timer1 run: a tick handled while start-up waits for a click
  // on one of its message boxes would run a pass over settings that are only
  // half loaded.
  loaded_ = true;
  SetTimerEnabled(timerEnabled_);
}

void Form1::StopRequested() {
  // The tick that is running ends the program itself once its pass is over.
  if (inTick_) return;
  Guarded([this] { program_.EndOnStopRequest(false); });
}

std::string Form1::Text(int n) const { return S(At(text_, n, "Text")->text()); }
void Form1::SetText(int n, const std::string& text) {
  QLineEdit* box = At(text_, n, "Text");
  box->setText(Q(text));
  // A text put in by the program shows from its beginning, as a long path
  // should; the user's own typing never comes through here.
  box->setCursorPosition(0);
}
std::string Form1::Tag(int n) const { return std::string(At(design::kTextBox, n, "Text").tag); }

bool Form1::Checked(int n) const { return At(check_, n, "Check")->isChecked(); }
void Form1::SetChecked(int n, bool checked) { At(check_, n, "Check")->setChecked(checked); }

std::string Form1::LabelCaption(int n) const {
  At(label_, n, "Label");
  return caption_[static_cast<size_t>(n)];
}
void Form1::SetLabelCaption(int n, const std::string& caption) {
  QLabel* label = At(label_, n, "Label");
  caption_[static_cast<size_t>(n)] = caption;
  const int width = captionWidth_[static_cast<size_t>(n)];
  if (width > 0) {
    // A label with a neighbour on its row shows what fits before it, on one
    // line, and the whole caption in its tooltip.
    label->setText(
        label->fontMetrics().elidedText(WithoutLineBreaks(Q(caption)), Qt::ElideRight, width));
    label->setToolTip(Q(caption));
  } else {
    label->setText(Q(caption));
  }
  // Labels size themselves to their caption.
  label->adjustSize();
}
std::string Form1::LabelTag(int n) const { return std::string(At(design::kLabel, n, "Label").tag); }

std::string Form1::LabelToolTip(int n) const { return S(At(label_, n, "Label")->toolTip()); }
void Form1::SetLabelToolTip(int n, const std::string& text) {
  At(label_, n, "Label")->setToolTip(Q(text));
}

std::string Form1::CommandCaption(int n) const { return S(At(command_, n, "Command")->text()); }

bool Form1::TimerEnabled() const { return timerEnabled_; }
void Form1::SetTimerEnabled(bool enabled) {
  timerEnabled_ = enabled;
  const bool run = enabled && loaded_;
  if (run == timer1_->isActive()) return;
  if (run)
    timer1_->start();
  else
    timer1_->stop();
}

void Form1::EndProgram() {
  timer1_->stop();
  EndProgramNow(program_.exitStatus());
}

void Form1::FieldLostFocus(int box) {
  Guarded([&] { CheckField(*this, box); });
}

void Form1::AcceptDroppedPath(int box, const std::vector<std::string>& droppedPaths,
                              bool isFolder) {
  Guarded([&] { window::AcceptDroppedPath(program_, *this, box, droppedPaths, isFolder); });
}

void Form1::SaveClicked() {
  Guarded([this] {
    if (!seen_) seen_ = settings::StoredSettings::Read();
    settings::SaveSettingsAsked(*this, *seen_);
  });
}
void Form1::FinClicked() {
  Guarded([this] { program_.Fin(); });
}
void Form1::ExplanationClicked() {
  Guarded(
      [this] { msgbox::Show(settings::kExplanationTitle, settings::PasswordExplanation(*this)); });
}

void Form1::closeEvent(QCloseEvent* event) {
  event->ignore();
  Guarded([this] { program_.Unload(); });
}

QLineEdit* Form1::TextBox(int n) const { return At(text_, n, "Text"); }
QCheckBox* Form1::CheckBox(int n) const { return At(check_, n, "Check"); }
QLabel* Form1::Label(int n) const { return At(label_, n, "Label"); }
QPushButton* Form1::Command(int n) const { return At(command_, n, "Command"); }

}  // namespace window
