/*
 * Finds a group for test files, from the system's groups as root or the process's own otherwise,
 * and runs test code as another account in a child, so the parent keeps its rights.
 */
#include "accounts.h"

#include <grp.h>
#include <unistd.h>

#include "testsupport/prefix.h"

namespace platformtest {

std::optional<gid_t> SecondGroup() {
  if (::geteuid() == 0) {
    for (const char* name : {"www-data", "nogroup"})
      if (const group* g = ::getgrnam(name)) return g->gr_gid;
    return std::nullopt;
  }
  // Size 0 only asks for the count; on failure n is -1 and the loop below runs no rounds.
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0) n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] != ::getegid()) return groups[static_cast<size_t>(i)];
  return std::nullopt;
}

std::string RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                  const std::function<std::string()>& body) {
  const std::string failed = "child failed";
  auto r = testsupport::RunInChild(
      [&] {
        // setuid comes last: once root is given up, the two group calls would be refused.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0)
          return failed;
        return body();
      },
      false);
  return r.status == 0 ? r.out : failed;
}

}  // namespace platformtest
