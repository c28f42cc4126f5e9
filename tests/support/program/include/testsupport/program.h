// The program's start-up for a child process of a test or a benchmark: the
// Load event over an in-memory form, as the window runs it, then the child's
// own work.
#pragma once

#include <functional>

#include "intake/program.h"
#include "settings/memory_form.h"

namespace testsupport {

// The exit status of a child whose start-up ended the program.
inline constexpr int kProgramEnded = 2;

// Runs the Load event, then `afterLoad`, whose result is returned as the
// child's exit status; kProgramEnded when start-up ended the program. Any
// other error of start-up passes through to the caller.
int RunAfterLoad(const std::function<int(settings::MemoryForm&, intake::Program&)>& afterLoad);

}  // namespace testsupport
