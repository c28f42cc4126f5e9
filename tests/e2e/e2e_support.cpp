/*
 * Runs the programs under test as child processes, and sets up and inspects what they work on.
 * Spawn hands back a process id that Wait must later reap, directly or through Kill. Settings and
 * component registration go through the built command-line tools, whose failures become fatal test
 * failures. The remaining functions lay out a site's folders and read back logs, XML and entry
 * numbers.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "testsupport/prefix.h"

extern char** environ;

namespace e2e {

pid_t Spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const fs::path& errorFile) {
  std::vector<std::string> envText;
  // An inherited variable that env also names is dropped here, so the child sees each such name
  // once, with the caller's value.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // Pointers are taken only once envText is complete, since a growing vector would move its
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {program.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The actions run in order, so descriptor 2 is already the file when descriptor 1 becomes a
    // copy of it.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0)
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1000;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  // -1000 lies outside both exit statuses (0 to 255) and negated signal numbers.
  return -1000;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  Wait(pid);
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void RegAdd(const std::string& name, const std::string& value) {
  auto r = testsupport::RunCommand((testsupport::BinDir() / "reg").string() +
                                   " add 'HKLM\\Software\\Quillpost3' /v " + name + " /d " +
                                   Quote(value) + " /f 2>&1");
  // A fatal assertion leaves only this function, so a caller that must stop has to check
  // HasFatalFailure.
  ASSERT_EQ(r.status, 0) << name << ": " << r.out;
}

void RegisterAll() {
  for (const char* lib :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"}) {
    auto r = testsupport::RunCommand((testsupport::BinDir() / "regsvr").string() + " " +
                                     (testsupport::LibDir() / lib).string() + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
}

std::vector<std::string> ForeignLines(const std::string& output) {
  std::vector<std::string> foreign;
  for (size_t at = 0, end; at < output.size(); at = end + 1) {
    end = output.find('\n', at);
    // Text after the last newline still counts as a line.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.empty() || line.starts_with("Quillpost3: ")) continue;
    foreign.push_back(line);
  }
  return foreign;
}

SiteFolders::SiteFolders(const fs::path& root)
    : mail(root / "mail"),
      unpack(root / "unpack"),
      pictures(root / "www" / "pictures"),
      diary(root / "www" / "diary.xml"),
      feed(root / "www" / "rss.xml") {
  // Creating pictures also creates www, where the diary and feed will be written.
  for (const auto& d : {mail, unpack, pictures}) fs::create_directories(d);
}

bool WellFormed(const fs::path& file) {
  return testsupport::RunCommand("xmllint --noout '" + file.string() + "' 2>&1").status == 0;
}

std::vector<int64_t> NumbersOf(const intake_test::Entry& entry) {
  std::vector<int64_t> numbers;
  for (const auto& f : entry) {
    // stoll stops at the first non-digit, so a picture named 12.jpg gives 12; text without a
    // leading number throws.
    if (f.name == "MailID" || f.originPath) numbers.push_back(std::stoll(f.text));
  }
  return numbers;
}

}  // namespace e2e
