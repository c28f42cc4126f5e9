/*
 * Loads a program over a form that lives only for the call, then hands both to the caller's work.
 */
#include "testsupport/program.h"

namespace testsupport {

int RunAfterLoad(const std::function<int(settings::MemoryForm&, intake::Program&)>& afterLoad) {
  settings::MemoryForm form;
  intake::Program program(form);
  try {
    program.Load();
  } catch (const settings::ProgramEnded&) {
    return kProgramEnded;
  }
  return afterLoad(form, program);
}

}  // namespace testsupport
