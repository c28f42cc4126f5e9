// Accounts and groups for the tests of file rights: a group the test may
// give files to, and a child process that runs as another account.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platformtest {

// A group other than the process's own that it may give its files: as
// root a real group of the system (www-data, else nogroup), otherwise one
// of the account's supplementary groups. nullopt when there is none.
std::optional<gid_t> SecondGroup();

// Runs `body` in a forked child as the account `uid` with the group `gid`
// and exactly the supplementary `groups`, and gives what it returned;
// "child failed" when it could not become that account. Needs root.
std::string RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                  const std::function<std::string()>& body);

// The account tests run as another account with (nobody).
constexpr uid_t kOtherAccount = 65534;

}  // namespace platformtest
