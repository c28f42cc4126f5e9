/*
 * Formats Qt's messages as journal lines. QtMessageText builds the event text for both the
 * installed handler, which writes it, and QtMessageLine, which returns it, so the two agree in
 * wording.
 */
#include "qt_messages.h"

#include "msgbox/journal.h"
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

// "qt: warning: ...", the event of the line.
std::string QtMessageText(QtMsgType type, const QString& message) {
  return std::string("qt: ") + Kind(type) + ": " +
         WithoutLineBreaks(message).trimmed().toStdString();
}

void WriteQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  msgbox::WriteJournalLine(settings::kProgramName, QtMessageText(type, message));
}

}  // namespace

QString WithoutLineBreaks(QString text) {
  // The pair goes first so that it yields one blank: "a\r\nb" becomes "a b", where replacing the
  // single characters first would leave two.
  return text.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' ');
}

std::string QtMessageLine(QtMsgType type, const QString& message) {
  return msgbox::JournalLine(settings::kProgramName, QtMessageText(type, message));
}

QtMessageHandler SendQtMessagesToStandardError() { return qInstallMessageHandler(WriteQtMessage); }

}  // namespace window
