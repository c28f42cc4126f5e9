#include "look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QToolTip>
#include <string>

#include "msgbox/msgbox.h"
#include "quillpost3.xpm"

namespace window {

QFont UiFont() {
  QFont font;
  // The proportional face first: its kana are narrow enough for the labels
  // of the design at this size.
  font.setFamilies({"IPAPGothic", "IPAGothic", "Noto Sans CJK JP", "sans-serif"});
  font.setPixelSize(11);
  return font;
}

QIcon ProgramIcon() { return QIcon(QPixmap(quillpost3_xpm)); }

namespace {

// Fusion with a narrower gap between a check box and its caption: the
// design's check boxes are just wide enough for their captions at the form's
// font size, with little room to spare.
class FormStyle : public QProxyStyle {
 public:
  FormStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_CheckBoxLabelSpacing) return 3;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

bool HasScreen() {
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}
}  // namespace

void ShowMessageBox(const std::string& title, const std::string& text) {
  if (!qApp || !HasScreen()) {
    msgbox::ShowOnStandardError(title, text);
    return;
  }
  // The component messages break their line with CR LF.
  QString body = QString::fromStdString(text);
  body.replace("\r\n", "\n");
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(title), body, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  // Plain OK, as the box has no icon either.
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setIcon(QIcon());
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

msgbox::Answer AskWithMessageBox(const std::string& title, const std::string& text,
                                 msgbox::Answer defaultAnswer) {
  if (!qApp || !HasScreen()) {
    msgbox::AskOnStandardError(title, text, defaultAnswer);
    return defaultAnswer;
  }
  QString body = QString::fromStdString(text);
  body.replace("\r\n", "\n");
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(title), body,
                  QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  const std::pair<QMessageBox::StandardButton, const char*> captions[] = {
      {QMessageBox::Yes, "はい"}, {QMessageBox::No, "いいえ"}};
  for (const auto& [button, caption] : captions) {
    if (QAbstractButton* b = box.button(button)) {
      b->setIcon(QIcon());
      b->setText(QString::fromUtf8(caption));
    }
  }
  box.setDefaultButton(defaultAnswer == msgbox::Answer::Yes ? QMessageBox::Yes : QMessageBox::No);
  // Escape and the close button keep what is stored.
  box.setEscapeButton(QMessageBox::No);
  box.setWindowModality(Qt::ApplicationModal);
  return box.exec() == QMessageBox::Yes ? msgbox::Answer::Yes : msgbox::Answer::No;
}

void PrepareApplication(QApplication& app) {
  app.setApplicationName("Quillpost3");
  app.setDesktopFileName("quillpost3");
  // One style everywhere, so the design's sizes hold on every desktop.
  app.setStyle(new FormStyle);
  app.setFont(UiFont());
  QToolTip::setFont(UiFont());
  app.setWindowIcon(ProgramIcon());
  msgbox::SetPresenter(ShowMessageBox);
  msgbox::SetAsker(AskWithMessageBox);
}

}  // namespace window
