// Draws the settings window as a running installation shows it, for the
// README: a temporary prefix with a filled hive, start-up, then the window
// as the X server shows it. Run it under Xvfb:
//   xvfb-run -a -s "-screen 0 800x600x24" build/bin/window_screenshot docs/window.png
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "filled_hive.h"
#include "form1.h"
#include "look.h"
#include "testsupport/prefix.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output.png\n", argv[0]);
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);
  testsupport::TempPrefix prefix;
  setenv("XDG_DATA_HOME", (prefix / "data").c_str(), 1);
  testsupport::TempDir installation("quillpost3");
  windowtest::FillHive(installation.path());

  QApplication app(argc, argv);
  window::PrepareApplication(app);
  window::Form1 form;
  form.Load();
  form.move(0, 0);
  form.show();
  form.activateWindow();
  if (!QTest::qWaitForWindowExposed(&form)) {
    std::fprintf(stderr, "the window was not shown\n");
    return 1;
  }
  QTest::qWait(300);
  const QPixmap shot = form.screen()->grabWindow(form.winId());
  if (shot.isNull() || !shot.save(output, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %dx%d\n", argv[1], shot.width(), shot.height());
  return 0;
}
