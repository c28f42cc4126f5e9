// The port of a server text ("host:port"), as both mail clients read it.
#pragma once

#include <optional>
#include <string_view>

namespace net {

// The port written as 1 to 5 digits naming 1 to 65535; nullopt otherwise.
inline std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  int port = 0;
  for (char c : text) port = port * 10 + (c - '0');
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace net
