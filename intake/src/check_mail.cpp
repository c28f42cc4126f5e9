// The Timer event of Timer1 and the mail check: one pass empties the
// mailbox, converts every batch and rebuilds the feed when something was
// recorded.
//
// A pass holds the pass lock throughout, so two copies of the program never
// convert at once. It first finishes a batch that a crash left half done and
// converts mail files that still wait in the mail folder, before it asks the
// server for new mail. Whatever fails is shown in Label16 and on standard
// error, and the timer runs again: the next pass comes one interval later.
#include <filesystem>
#include <optional>
#include <string>

#include "automation/create.h"
#include "intake/program.h"
#include "pass.h"
#include "pass_lock.h"
#include "settings/memory_form.h"
#include "settings/settings.h"

namespace intake {
using automation::Variant;

namespace {

std::function<void(int)>& AfterBatchHook() {
  static std::function<void(int)> hook;
  return hook;
}

// Label16 shows the receive result as text; a result without a text form
// (an object, a null) must not end the pass that has just done its work.
std::string ResultText(const Variant& result) {
  try {
    return result.ToText();
  } catch (const std::exception&) {
    return automation::TypeName(result.type());
  }
}

std::string Describe(const std::exception& e) {
  if (auto* a = dynamic_cast<const automation::Error*>(&e)) return a->description();
  return e.what();
}

}  // namespace

void SetAfterBatchHook(std::function<void(int)> hook) { AfterBatchHook() = std::move(hook); }

void Program::TimerTick() {
  ++tickCounter_;
  form_.SetLabelCaption(8, std::to_string(tickCounter_));
  if (tickCounter_ < pollingInterval_) return;
  form_.SetTimerEnabled(false);
  tickCounter_ = 0;
  try {
    CheckMail();
  } catch (const settings::ProgramEnded&) {
    throw;
  } catch (const std::exception& e) {
    // CheckMail reports its own failures; this is the last net.
    const std::string text = PassFailureText(Describe(e));
    form_.SetLabelCaption(16, text);
    ReportOnStandardError(text);
  }
  form_.SetTimerEnabled(true);
}

void Program::CheckMail() {
  std::optional<PassLock> lock;
  try {
    lock = PassLock::TryAcquire(PassLock::DefaultFile());
  } catch (const std::exception& e) {
    const std::string text = PassFailureText(Describe(e));
    form_.SetLabelCaption(16, text);
    ReportOnStandardError(text);
    return;
  }
  if (!lock) {
    // The other copy moves the counter on: show what it stored, so that
    // this window never stores an older counter when it is closed.
    try {
      auto library = automation::CreateObject("QuillpostDLL.ActiveX");
      auto stored = settings::IntegerValue(settings::LoadAttachmentCounter(form_, *library));
      auto shown = settings::IntegerValue(form_.LabelCaption(14));
      if (stored && (!shown || *stored > *shown))
        form_.SetLabelCaption(14, std::to_string(*stored));
    } catch (const std::exception&) {
      // Only a courtesy; the message below is what matters.
    }
    form_.SetLabelCaption(16, std::string(kBusyText));
    ReportOnStandardError(std::string(kBusyText));
    return;
  }

  automation::ObjectPtr mailComponent, library;
  bool written = false;
  std::string shown;
  std::optional<std::string> failure;
  int batchNumber = 0;
  auto afterBatch = [&] {
    if (AfterBatchHook()) AfterBatchHook()(++batchNumber);
  };
  try {
    mailComponent = automation::CreateObject("basp21");
    library = automation::CreateObject("QuillpostDLL.ActiveX");

    const std::string mailFolder = form_.Text(4);
    if (mailFolder.empty())
      throw automation::Error(automation::kPathNotFound,
                              "メール受信一時フォルダ(BASP21TempDir)が空です", "Quillpost3");
    CleanLeftovers(mailFolder, form_.Text(8));
    if (RecoverBatch(form_, mailFolder)) written = true;
    if (auto waiting = WaitingMailFiles(mailFolder); !waiting.empty()) {
      automation::Array paths(waiting.begin(), waiting.end());
      if (ImportMail(*mailComponent, *library, Variant(std::move(paths)))) written = true;
      afterBatch();
    }

    auto receive = [&] {
      // The controls are read anew for every call: they are the working copy.
      return mailComponent->Call(
          "RcvMail", {Variant(form_.Text(1) + "\t" + form_.Text(6)), Variant(form_.Text(2)),
                      Variant(form_.Text(3)), Variant("SAVEALLD"), Variant(form_.Text(4))});
    };
    Variant result = receive();
    while (result.IsArray()) {
      if (ImportMail(*mailComponent, *library, result)) written = true;
      afterBatch();
      result = receive();
    }
    shown = ResultText(result);
  } catch (const settings::ProgramEnded&) {
    throw;
  } catch (const CounterExhausted& e) {
    shown = e.description();  // says itself what stopped and what waits
    ReportOnStandardError(shown);
  } catch (const std::exception& e) {
    failure = Describe(e);
  }

  // Entries that were saved get their feed even when a later step failed,
  // and so do those of a pass that ended before its feed was built.
  std::error_code ec;
  const bool pending = std::filesystem::exists(FeedPendingFile(), ec);
  if ((written || pending) && library) {
    try {
      if (!form_.Text(21).empty())
        library->Call("CreateRSSFile2",
                      {Variant(form_.Text(21)), Variant(form_.Text(8)), Variant(form_.Text(19)),
                       Variant(form_.Text(20)), Variant(headerPrefix_), Variant(form_.Text(26))});
      std::filesystem::remove(FeedPendingFile(), ec);
    } catch (const settings::ProgramEnded&) {
      throw;
    } catch (const std::exception& e) {
      failure = failure ? *failure + " / " + Describe(e) : Describe(e);
    }
  }

  if (failure) {
    shown = PassFailureText(*failure);
    ReportOnStandardError(shown);
  }
  form_.SetLabelCaption(16, shown);
  library.reset();
  mailComponent.reset();
}

}  // namespace intake
