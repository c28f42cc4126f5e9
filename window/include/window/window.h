// The settings window of Quillpost3 and the program around it.
#pragma once

namespace window {

// Creates the application, runs start-up in Form1's Load event, shows the
// window and waits in its message loop. The program ends through
// SaveCounterAndQuit, so this does not return in regular use.
int Run(int& argc, char** argv);

}  // namespace window
