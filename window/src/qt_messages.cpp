#include "qt_messages.h"

#include <cstdio>

#include "settings/text.h"

namespace window {
namespace {

const char* Kind(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "debug";
    case QtInfoMsg:
      return "info";
    case QtWarningMsg:
      return "warning";
    case QtCriticalMsg:
      return "critical";
    case QtFatalMsg:
      return "fatal";
  }
  return "message";
}

void WriteQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const std::string line = QtMessageLine(type, message) + '\n';
  // One write a line: a message from another thread cannot land inside it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

QString WithoutLineBreaks(QString text) {
  return text.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' ');
}

std::string QtMessageLine(QtMsgType type, const QString& message) {
  return std::string(settings::kProgramName) + ": qt: " + Kind(type) + ": " +
         WithoutLineBreaks(message).trimmed().toStdString();
}

QtMessageHandler SendQtMessagesToStandardError() { return qInstallMessageHandler(WriteQtMessage); }

}  // namespace window
