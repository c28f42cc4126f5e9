#include "e2e_support.h"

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
            const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {program.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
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
  return -1000;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  Wait(pid);
}

SiteFolders::SiteFolders(const fs::path& root)
    : mail(root / "mail"),
      unpack(root / "unpack"),
      pictures(root / "www" / "pictures"),
      diary(root / "www" / "diary.xml"),
      feed(root / "www" / "rss.xml") {
  for (const auto& d : {mail, unpack, pictures}) fs::create_directories(d);
}

bool WellFormed(const fs::path& file) {
  return testsupport::RunCommand("xmllint --noout '" + file.string() + "' 2>&1").status == 0;
}

std::vector<int64_t> NumbersOf(const intake_test::Entry& entry) {
  std::vector<int64_t> numbers;
  for (const auto& f : entry) {
    if (f.name == "MailID" || f.originPath) numbers.push_back(std::stoll(f.text));
  }
  return numbers;
}

}  // namespace e2e
