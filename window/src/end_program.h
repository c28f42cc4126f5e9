// How Form1 ends the program. The program ends at once: standard streams are
// flushed and the process exits, so no statement after the call runs and no
// further event is handled. Tests replace the ending with a hook that must
// not return (it throws settings::ProgramEnded), so that an unexpected end
// fails the test instead of ending the test binary quietly.
#pragma once

#include <functional>
#include <string>

namespace window {

// Installs the hook; an empty function restores the real ending. Returns the
// hook it replaces.
std::function<void()> SetEndProgramHook(std::function<void()> hook);

// Ends the process with the status: 0 for a regular end, 1 when start-up
// ended on a missing component, folder or file.
[[noreturn]] void EndProgramNow(int status = 0);

// An error that nothing caught ends the program with a report: a message box
// titled "Error" with the description, then exit status 1. The counter is not
// stored on this way out; what was written before the error stays written.
[[noreturn]] void EndProgramWithError(const std::string& description);

}  // namespace window
