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

void PrepareApplication(QApplication& app) {
  app.setApplicationName("Quillpost3");
  app.setDesktopFileName("quillpost3");
  // One style everywhere, so the design's sizes hold on every desktop.
  app.setStyle(new FormStyle);
  app.setFont(UiFont());
  QToolTip::setFont(UiFont());
  app.setWindowIcon(ProgramIcon());
  msgbox::SetPresenter(ShowMessageBox);
}

}  // namespace window
