#include "widgets.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QMimeData>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QUrl>
#include <string>
#include <vector>

#include "form1.h"

namespace window {

TextField::TextField(Form1* form, int number, layout::Drop drop, bool fieldCheck)
    : QLineEdit(form), form_(form), number_(number), drop_(drop), fieldCheck_(fieldCheck) {
  setAcceptDrops(drop != layout::Drop::None);
}

QVariant TextField::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (query == Qt::ImEnabled && !testAttribute(Qt::WA_InputMethodEnabled)) return false;
  return QLineEdit::inputMethodQuery(query);
}

void TextField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // Only a move to another control of the window counts: when the whole
  // window loses the focus to another program (or to a popup menu), the
  // user has not left the box.
  if (!fieldCheck_) return;
  if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason)
    return;
  form_->FieldLostFocus(number_);
}

namespace {
bool CarriesPaths(const QMimeData* data) { return data && data->hasUrls(); }
}  // namespace

void TextField::dragEnterEvent(QDragEnterEvent* event) {
  if (drop_ != layout::Drop::None && CarriesPaths(event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void TextField::dragMoveEvent(QDragMoveEvent* event) {
  if (drop_ != layout::Drop::None && CarriesPaths(event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void TextField::dropEvent(QDropEvent* event) {
  if (drop_ == layout::Drop::None || !CarriesPaths(event->mimeData())) {
    event->ignore();
    return;
  }
  // The drop is ours and the source need not do anything with the item:
  // nothing is copied or moved, only the path is taken.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls())
    paths.push_back(url.isLocalFile() ? url.toLocalFile().toStdString() : std::string());
  form_->AcceptDroppedPath(number_, paths, drop_ == layout::Drop::Folder);
}

void WrappingButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  const QString caption = option.text;
  option.text.clear();
  painter.drawControl(QStyle::CE_PushButton, option);
  const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  style()->drawItemText(&painter, contents, Qt::AlignCenter | Qt::TextWordWrap, option.palette,
                        isEnabled(), caption, QPalette::ButtonText);
}

}  // namespace window
