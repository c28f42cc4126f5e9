// A test program, not part of the product: one pass of the program over an
// in-memory form, as a timer tick runs it, that kills itself (SIGKILL, no
// destructor runs) at the step of a batch's end that QP_KILL_AT names:
// RecordWritten, CounterStored, DiarySaved, AttachmentsMoved or
// MailsDeleted. Without it the pass runs to its end. Exits 0 after the pass,
// 2 when start-up ended the program.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "intake/program.h"
#include "settings/memory_form.h"

namespace {

const char* Name(intake::BatchPoint p) {
  switch (p) {
    case intake::BatchPoint::RecordWritten:
      return "RecordWritten";
    case intake::BatchPoint::CounterStored:
      return "CounterStored";
    case intake::BatchPoint::DiarySaved:
      return "DiarySaved";
    case intake::BatchPoint::AttachmentsMoved:
      return "AttachmentsMoved";
    case intake::BatchPoint::MailsDeleted:
      return "MailsDeleted";
  }
  return "";
}

}  // namespace

int main() {
  const char* at = std::getenv("QP_KILL_AT");
  const std::string killAt = at ? at : "";
  intake::PassHooks hooks;
  hooks.atBatchPoint = [killAt](intake::BatchPoint p) {
    if (killAt == Name(p)) ::raise(SIGKILL);
  };
  settings::MemoryForm form;
  intake::Program program(form, hooks);
  try {
    program.Load();
  } catch (const settings::ProgramEnded&) {
    return 2;
  }
  program.CheckMail();
  return 0;
}
