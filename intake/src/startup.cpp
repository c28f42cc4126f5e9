// Start-up and shutdown of the program: the Load and Unload events of Form1,
// SaveCounterAndQuit, CheckPathExists and the component test.
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/create.h"
#include "basp21/basp21.h"
#include "diary/format.h"
#include "hive/hive.h"
#include "intake/program.h"
#include "letterwise/letterwise.h"
#include "msgbox/msgbox.h"
#include "quillpostdll/activex.h"
#include "report.h"
#include "sealbox/sealbox.h"
#include "settings/password.h"
#include "settings/settings.h"

namespace intake {
namespace {

constexpr std::string_view kErrorTitle = "Error";

// The components ship with this program's sources and are registered by its
// set-up step; the second line of the message says where each one comes from.
constexpr std::string_view kLetterwiseAddress = "components/letterwise";
constexpr std::string_view kSealboxAddress = "components/sealbox";

struct ComponentCheck {
  std::string_view progId;
  std::string message;
};

}  // namespace

bool CanCreateObject(const std::string& progId) {
  try {
    // The object is released here at once: only whether it can be made counts.
    return automation::CreateObject(progId) != nullptr;
  } catch (...) {
    return false;
  }
}

void Program::Load() {
  loading_ = true;
  // The components are found through the hive: when it cannot be opened at
  // all, that is the reason to give, not a component that seems missing.
  // Like any failure of start-up, the error ends the program.
  hive::Hive::Default().KeyExists("HKEY_CLASSES_ROOT\\CLSID");
  const ComponentCheck checks[] = {
      {basp21::kProgId, "本プログラムには BASP21 が必要です"},
      {letterwise::kProgId,
       "本プログラムには Letterwise.dll が必要です\r\n(" + std::string(kLetterwiseAddress) + ")"},
      {sealbox::kProgId,
       "本プログラムには Sealbox.dll が必要です\r\n(" + std::string(kSealboxAddress) + ")"},
  };
  for (const auto& check : checks) {
    if (!CanCreateObject(std::string(check.progId))) {
      // Set first: a stop request while the box waits still ends as a failure.
      exitStatus_ = 1;
      msgbox::Show(kErrorTitle, check.message);
      SaveCounterAndQuit();
    }
  }

  // No check first: a library that cannot be made raises, like every other
  // failure of an outside object here.
  auto library = automation::CreateObject(quillpostdll::kProgId);

  for (const auto& row : settings::kSettings) {
    using settings::LoadRule;
    switch (row.load) {
      case LoadRule::Flag:
        continue;  // the password step reads it
      case LoadRule::Counter:
        form_.SetLabelCaption(row.number, settings::LoadAttachmentCounter(form_, *library));
        counterLoaded_ = true;
        continue;
      case LoadRule::HeaderPrefix: {
        std::string prefix = settings::ReadSetting(*library, row.name);
        if (prefix.empty()) {
          prefix = ::diary::kDefaultHeaderPrefix;
          settings::WriteSetting(row.name, prefix);
        }
        headerPrefix_ = prefix;
        continue;
      }
      default:
        break;
    }

    settings::LoadSetting(form_, row, settings::ReadSetting(*library, row.name));

    switch (row.load) {
      case LoadRule::Password:
        settings::PasswordStep(form_, *library);
        break;
      case LoadRule::Folder:
        // Ends the program for a folder that is not there; the result is not needed.
        CheckPathExists(form_.Text(row.number), true);
        break;
      case LoadRule::Minutes: {
        tickCounter_ = 0;
        pollingInterval_ = 0;
        const std::string interval = form_.Text(row.number);
        if (auto minutes = settings::IntegerValue(interval); !interval.empty() && minutes)
          pollingInterval_ = *minutes;
        if (interval.empty()) form_.SetTimerEnabled(false);
        form_.SetLabelCaption(settings::label::TickCounter, std::to_string(tickCounter_));
        break;
      }
      case LoadRule::TTag:
      case LoadRule::NTag:
        settings::myTextChk(form_, row.number);
        break;
      default:
        break;
    }
  }
  // Read once, like the rest: a value changed later takes effect at the
  // next start.
  extra_ = settings::ExtraSettings::Read(settings::Store(*library));
  library.reset();
  loading_ = false;
  // Until the first pass, Label16 says when it comes, or that none will.
  form_.SetLabelCaption(settings::label::ReceiveResult,
                        pollingInterval_ > 0
                            ? "次の確認: " + JapanMinuteText(pollingInterval_)
                            : "メールの確認はしません(POP3Interval が正の数ではありません)");
  // A service's journal then says whether this run polls at all: an interval
  // that is not a positive number leaves the mailbox alone for the whole run.
  ReportOnStandardError(
      "start " + JapanTimeText() + ": " +
      (pollingInterval_ > 0 ? "settings loaded, polling every " + std::to_string(pollingInterval_) +
                                  " minutes (a changed interval takes effect at the next start)"
                            : "settings loaded; POP3Interval is not a positive number, so no "
                              "mail is polled in this run"));
  // An empty allow-list lets everybody post to the diary; that must never
  // go unnoticed.
  if (form_.Text(settings::box::POP3AllowMailAddress).empty())
    ReportOnStandardError(
        "warning: POP3AllowMailAddress is empty: mail from every sender is "
        "recorded");
}

void Program::Unload() { Quit("the window was closed"); }

void Program::Fin() { Quit("Fin"); }

void Program::SaveCounterAndQuit() { Quit({}); }

void Program::Quit(const std::string& what, const std::string& tail) {
  // A notice under way gives up first (it goes again at the next start),
  // so that the stop line is the run's last.
  StopNotice();
  // Before row 16 the caption still shows its design text, not a counter:
  // storing it would lose the counter that is stored.
  if (counterLoaded_) settings::StoreAttachmentCounter(form_);
  // Written once the counter is stored: a refused store never reads as done.
  if (!what.empty())
    ReportOnStandardError(
        "stop " + JapanTimeText() + ": " + what +
        (counterLoaded_
             ? "; counter " + form_.LabelCaption(settings::label::AttachFileID) + " stored"
             : "; start-up had not loaded the counter, it stays as stored") +
        tail);
  form_.SetTimerEnabled(false);
  form_.EndProgram();
  std::abort();  // a Form whose EndProgram came back: nothing may run after the end
}

bool Program::CheckPathExists(const std::string& path, bool isFolder) {
  if (path.empty()) return false;
  // A drop of the wrong item is the user's own choice to end; a start-up
  // that cannot find its folders is a failure the service host should see.
  const int statusIfMissing = loading_ ? 1 : 0;
  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  automation::Variant arg(path);
  if (isFolder) {
    if (fso->Call("FolderExists", {arg}).ToBool()) return true;
    fso.reset();
    exitStatus_ = statusIfMissing;
    msgbox::Show(kErrorTitle, "「" + path + "」なディレクトリはないよ");
  } else {
    if (fso->Call("FileExists", {arg}).ToBool()) return true;
    fso.reset();
    exitStatus_ = statusIfMissing;
    msgbox::Show(kErrorTitle, "「" + path + "」なファイルはないよ");
  }
  SaveCounterAndQuit();
}

}  // namespace intake
