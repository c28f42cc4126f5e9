// A request to end the program as Fin does, made by a signal (SIGTERM from a
// service host, SIGINT from a terminal). The request only sets a flag: the
// program ends at its next safe point, at once between passes, and during a
// pass once the batch that is being written has been saved.
#pragma once

namespace intake {

// Safe to call from a signal handler: it only stores the signal's number.
void RequestStop(int signalNumber = 0) noexcept;

bool StopRequested() noexcept;

// The name of the signal that asked, "SIGTERM" or "SIGINT" ("a stop request"
// when none was given).
const char* StopSignalName() noexcept;

}  // namespace intake
