#include "widgets.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QMimeData>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextBoundaryFinder>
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

namespace {

// The caption on two lines of about equal width, broken where a line may
// break; the caption as it is when it fits on one line or on no two.
QString TwoLines(const QString& caption, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(caption) <= width) return caption;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, caption);
  QString best = caption;
  int bestWidth = width + 1;
  for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < caption.size();
       at = breaks.toNextBoundary()) {
    const QString first = caption.left(at).trimmed();
    const QString second = caption.mid(at).trimmed();
    const int widest =
        std::max(metrics.horizontalAdvance(first), metrics.horizontalAdvance(second));
    if (widest <= width && widest < bestWidth) {
      bestWidth = widest;
      best = first + '\n' + second;
    }
  }
  return best;
}

}  // namespace

QString WrappingButton::ShownCaption(const QRect& contents) const {
  return TwoLines(text(), fontMetrics(), contents.width());
}

void WrappingButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  painter.drawControl(QStyle::CE_PushButton, option);
  const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  style()->drawItemText(&painter, contents, Qt::AlignCenter | Qt::TextWordWrap, option.palette,
                        isEnabled(), ShownCaption(contents), QPalette::ButtonText);
}

}  // namespace window
