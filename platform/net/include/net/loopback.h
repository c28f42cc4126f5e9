// Whether a server is the machine itself. A clear dialogue is only ever
// allowed with the machine itself; everything else gets TLS or nothing.
#pragma once

#include <string>

struct sockaddr;

namespace net {

// A host that should be the machine itself: a loopback address written
// out, or "localhost". Only a hint for the dialogue: what decides is the
// address the connection goes to (IsLoopback), so a name that resolves
// elsewhere gets no clear dialogue.
bool IsLoopbackHost(const std::string& host);

// Whether an address is the machine itself: 127.0.0.0/8, ::1, and
// 127.0.0.0/8 written as IPv6 (::ffff:127.x.y.z).
bool IsLoopback(const struct sockaddr* address);

}  // namespace net
