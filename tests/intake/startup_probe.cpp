// Runs the Load event once over an in-memory form and prints Text3, so that a
// test can start the program under another account. Exit status: 0 when
// start-up finished, 2 when it ended the program, 3 on an error.
#include <cstdio>

#include "automation/error.h"
#include "testsupport/program.h"

int main() {
  try {
    return testsupport::RunAfterLoad([](settings::MemoryForm& form, intake::Program&) {
      std::fputs(form.Text(3).c_str(), stdout);
      return 0;
    });
  } catch (const automation::Error& e) {
    std::fprintf(stderr, "%s\n", e.description().c_str());
    return 3;
  }
}
