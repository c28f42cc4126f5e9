// How Form1 ends the program. The program ends at once: standard streams are
// flushed and the process exits, so no statement after the call runs and no
// further event is handled. Tests replace the ending with a hook that must
// not return (it throws settings::ProgramEnded), so that an unexpected end
// fails the test instead of ending the test binary quietly.
#pragma once

#include <functional>

namespace window {

// Installs the hook; an empty function restores the real ending. Returns the
// hook it replaces.
std::function<void()> SetEndProgramHook(std::function<void()> hook);

[[noreturn]] void EndProgramNow();

}  // namespace window
