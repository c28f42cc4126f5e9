// Loopback ports for the servers that tests start.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// A TCP port of `address` that nothing listens on right now.
int FreePort(const std::string& address);
// True when something accepts TCP connections at address:port.
bool Accepts(const std::string& address, int port);
// An IPv4 address of this machine outside 127.0.0.0/8 that a server can
// listen on, for a test of what goes to another machine: a connection to it
// stays inside the machine, but by its address it is not loopback. nullopt
// on a machine with loopback only.
std::optional<std::string> NonLoopbackAddress();

}  // namespace testsupport
