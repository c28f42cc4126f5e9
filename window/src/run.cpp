#include <QApplication>

#include "form1.h"
#include "look.h"
#include "window/window.h"

namespace window {

int Run(int& argc, char** argv) {
  QApplication app(argc, argv);
  PrepareApplication(app);
  Form1 form;
  form.Load();
  form.show();
  form.activateWindow();
  return app.exec();
}

}  // namespace window
