// What the end-to-end tests share: child processes started and stopped by
// their ids, the outside readers of the diary and the feed, and the checks
// of a finished installation.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "intake_fixture.h"

namespace e2e {

namespace fs = std::filesystem;

// Starts a program with extra environment variables; gives its process id.
// With `errorFile`, its standard output and standard error go to that file.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, const fs::path& errorFile = {});
// Waits for the process; gives its exit status (-signal when killed).
int Wait(pid_t pid);
// SIGKILL, then waits.
void Kill(pid_t pid);

// A text quoted for the shell.
std::string Quote(const std::string& s);
// One setting through the reg tool, as a user sets it; fails the test when
// the tool refuses.
void RegAdd(const std::string& name, const std::string& value);
// The library and the three components through the regsvr tool.
void RegisterAll();

// The lines of the program's standard error that are not its own: its own
// begin with "Quillpost3: " (an event) or "[" (a message box without a
// screen). Qt's note about a missing runtime folder is not counted.
std::vector<std::string> ForeignLines(const std::string& output);

// A folder layout of a diary site in `root`, with the settings of a pass
// pointed at it and at the server.
struct SiteFolders {
  fs::path mail, unpack, pictures, diary, feed;
  explicit SiteFolders(const fs::path& root);
};

// True when `xmllint --noout` reads the file as well-formed XML.
bool WellFormed(const fs::path& file);

// Every number an entry uses (its MailID and its attachments').
std::vector<int64_t> NumbersOf(const intake_test::Entry& entry);

}  // namespace e2e
