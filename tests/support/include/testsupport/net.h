// Loopback ports for the servers that tests start.
#pragma once

#include <string>

namespace testsupport {

// A TCP port of `address` that nothing listens on right now.
int FreePort(const std::string& address);
// True when something accepts TCP connections at address:port.
bool Accepts(const std::string& address, int port);

}  // namespace testsupport
