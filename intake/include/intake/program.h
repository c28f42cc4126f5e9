// The program's own procedures behind the settings window: start-up and
// shutdown, the timer and the mail check, and the conversion of mail into
// diary entries. The window (window/) owns one Program and forwards its
// events to it; tests drive it over a settings::Form of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "automation/object.h"
#include "settings/form.h"
#include "settings/store.h"

namespace intake {

// The steps of a batch's end, in their order.
enum class BatchPoint { RecordWritten, CounterStored, DiarySaved, AttachmentsMoved, MailsDeleted };

// Seams for tests, passed in: called after every batch of a pass with its
// number (to deliver mail while a pass runs), and at each step of a batch's
// end (to stop a batch there by throwing, and see what a crash leaves).
struct PassHooks {
  std::function<void(int batch)> afterBatch;
  std::function<void(BatchPoint)> atBatchPoint;
};

class PassReport;

class Program {
 public:
  explicit Program(settings::Form& form, PassHooks hooks = {});
  ~Program();

  // The Load event: component checks, every setting into the controls, the
  // password step, the header prefix, the folder checks, the counter and the
  // polling set-up. Ends the program (Form::EndProgram) where it must.
  void Load();
  // The Unload event (the window was closed), and the Click event of
  // Command2 "Fin": each ends as SaveCounterAndQuit does, with a stop line
  // on standard error once the counter is stored.
  [[noreturn]] void Unload();
  [[noreturn]] void Fin();
  // Stores the attachment counter (unless start-up ended before loading it),
  // disables Timer1 and ends the program.
  [[noreturn]] void SaveCounterAndQuit();
  // A stop request (intake/stop.h) at a safe point: one line on standard
  // error that says what was asked and what was stored, then the end as Fin.
  [[noreturn]] void EndOnStopRequest(bool duringPass);
  // True when the folder or file exists; false at once for the empty text;
  // otherwise shows its message and ends the program.
  bool CheckPathExists(const std::string& path, bool isFolder);

  // The Timer event of Timer1.
  void TimerTick();
  // One pass: receive until the mailbox is empty, convert every batch,
  // rebuild the feed when something was recorded.
  void CheckMail();
  // Converts one batch of received mail files; true when an entry was written.
  bool ImportMail(automation::Object& mailComponent, automation::Object& library,
                  const automation::Variant& batch);

  int32_t tickCounter() const { return tickCounter_; }
  int32_t pollingInterval() const { return pollingInterval_; }
  const std::string& headerPrefix() const { return headerPrefix_; }
  bool counterLoaded() const { return counterLoaded_; }
  // The values of the settings key beyond the window's (KeepPhotoMetadata,
  // POP3SenderCheck, POP3AuthServID) as start-up read them; every pass of
  // the run works with these.
  const settings::ExtraSettings& extra() const { return extra_; }
  // The status the program ends with: 0, or 1 once start-up has ended on a
  // missing component, folder or file, so that a service host tells such a
  // start from a regular end.
  int exitStatus() const { return exitStatus_; }

 private:
  // The notice of readers' replies to the writer, when one is due: on a
  // thread of its own, so that a server that is slow to answer never holds
  // the window or the pass. One at a time; a tick while it runs asks nothing.
  void SendDueNotice();
  // Gives up a notice under way (it goes again at the next start) and waits
  // for its thread.
  void StopNotice();
  // SaveCounterAndQuit, and after the counter's store the line "stop <time>:
  // <what>; counter <n> stored<tail>" (none for an empty `what`).
  [[noreturn]] void Quit(const std::string& what, const std::string& tail = {});

  settings::Form& form_;
  PassHooks hooks_;
  // What the pass has done so far, for its line in the journal.
  std::unique_ptr<PassReport> report_;
  int32_t tickCounter_ = 0;
  int32_t pollingInterval_ = 0;
  std::string headerPrefix_;
  settings::ExtraSettings extra_;
  bool counterLoaded_ = false;
  bool loading_ = false;
  int exitStatus_ = 0;
  std::thread notice_;
  std::atomic<bool> noticeRunning_{false};
  std::atomic<bool> noticeCancel_{false};
};

// The last part of an attachment path (split at "/" and "\"), cut before its
// first ":".
std::string FileNameOfPath(const std::string& path);

// True when the object can be created under the ProgID; every error is
// swallowed and the object released at once.
bool CanCreateObject(const std::string& progId);

}  // namespace intake
