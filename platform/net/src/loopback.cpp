/*
 * Tells loopback addresses from others, for host texts without a name lookup and for socket
 * addresses by family, both through the same IPv4 and IPv6 tests.
 */
#include "net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <strings.h>
#include <cstring>

namespace net {
namespace {

bool IsLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool IsLoopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  in_addr v4{};
  // The last 4 of the 16 bytes hold the IPv4 address, already in the network order IsLoopbackV4
  // expects.
  std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
  return IsLoopbackV4(v4);
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return IsLoopbackV4(v4);
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IsLoopbackV6(v6);
  return strcasecmp(host.c_str(), "localhost") == 0;
}

bool IsLoopback(const struct sockaddr* a) {
  if (a->sa_family == AF_INET)
    return IsLoopbackV4(reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
  if (a->sa_family == AF_INET6)
    return IsLoopbackV6(reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  return false;
}

}  // namespace net
