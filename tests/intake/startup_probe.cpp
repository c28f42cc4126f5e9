// Runs the Load event once over an in-memory form and prints Text3, so that a
// test can start the program under another account. Exit status: 0 when
// start-up finished, 2 when it ended the program, 3 on an error.
#include <cstdio>

#include "automation/error.h"
#include "intake/program.h"
#include "settings/memory_form.h"

int main() {
  settings::MemoryForm form;
  intake::Program program(form);
  try {
    program.Load();
  } catch (const settings::ProgramEnded&) {
    return 2;
  } catch (const automation::Error& e) {
    std::fprintf(stderr, "%s\n", e.description().c_str());
    return 3;
  }
  std::fputs(form.Text(3).c_str(), stdout);
  return 0;
}
