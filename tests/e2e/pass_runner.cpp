// A test program, not part of the product: starts the program's logic over
// an in-memory form (the Load event, as the window runs it) and runs one
// pass, the code a timer tick runs, without waiting a minute for the timer.
// The crash test kills it at random moments. It prints the pass's Label16
// and exits 0, or 2 when start-up ended the program.
#include <iostream>

#include "testsupport/program.h"

int main() {
  return testsupport::RunAfterLoad([](settings::MemoryForm& form, intake::Program& program) {
    program.CheckMail();
    std::cout << form.LabelCaption(16) << std::endl;
    return 0;
  });
}
