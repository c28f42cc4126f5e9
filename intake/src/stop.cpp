// Ending the program on a signal, as Fin ends it, at a safe point.
#include "intake/stop.h"

#include <csignal>
#include <string>

#include "intake/program.h"

namespace intake {
namespace {

// Written by the signal handler, read by the window's thread: the only kind
// of object a handler may store to.
volatile std::sig_atomic_t gStopSignal = 0;
volatile std::sig_atomic_t gStopRequested = 0;

}  // namespace

void RequestStop(int signalNumber) noexcept {
  gStopSignal = signalNumber;
  gStopRequested = 1;
}

bool StopRequested() noexcept { return gStopRequested != 0; }

const char* StopSignalName() noexcept {
  switch (gStopSignal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a stop request";
  }
}

void Program::EndOnStopRequest(bool duringPass) {
  Quit(std::string(StopSignalName()) +
           (duringPass ? " during a pass, which ended after the batch being written"
            : loading_ ? " during start-up"
                       : " between passes"),
       "; ending as Fin does");
}

}  // namespace intake
