#include <QApplication>

#include "form1.h"
#include "look.h"
#include "qt_messages.h"
#include "stop_signals.h"
#include "window/window.h"

namespace window {

int Run(int& argc, char** argv) {
  // Before the application: Qt may speak while it starts.
  SendQtMessagesToStandardError();
  QApplication app(argc, argv);
  PrepareApplication(app);
  Form1 form;
  // Before start-up: a signal that comes while it runs waits for the loop.
  StopSignals stop([&form] { form.StopRequested(); });
  form.Load();
  form.show();
  form.activateWindow();
  return app.exec();
}

}  // namespace window
