// The two kinds of control that Qt does not offer as the form needs them.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include "layout.h"

namespace window {

class Form1;

// A text box of Form1. It runs its field check when the focus moves to
// another control of the window, and a drop box takes dropped files and
// folders, nothing else. Every other box refuses drops, dragged text too.
class TextField : public QLineEdit {
 public:
  TextField(Form1* form, int number, layout::Drop drop, bool fieldCheck);

  // A box with the input method off says so to the platform's input context,
  // which asks this before it sends composed text.
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  void focusOutEvent(QFocusEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  Form1* form_;
  int number_;
  layout::Drop drop_;
  bool fieldCheck_;
};

// A command button whose caption wraps onto more lines when it is wider than
// the button, as Command3's does.
class WrappingButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

  // The caption as drawn within the given contents: on two lines of about
  // equal width when one line is too narrow.
  QString ShownCaption(const QRect& contents) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace window
