/*
 * Starts a program of the build in a forked child and collects its exit status, output and errors.
 * RunTool and RunAtTerminal differ only in the standard input they prepare; both write it before
 * Start, which forks, drains both output pipes and then waits for the child.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/prefix.h"

namespace toolstest {
namespace {

// Reads both pipes to their end without letting either fill up.
void Drain(int outFd, int errFd, Result& r) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so the finished pipe is left out while the other is
        // read on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

Result Start(const std::string& tool, const std::vector<std::string>& args, int stdinFd,
             int closeInChild) {
  Result r;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  const std::string path = (testsupport::BinDir() / tool).string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child has no use for the terminal's master side, which belongs to the parent.
    if (closeInChild >= 0) ::close(closeInChild);
    ::dup2(stdinFd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends must be closed by now, or the pipes would never reach their end.
  // Waiting for the child first could block forever on a full pipe.
  Drain(out[0], err[0], r);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 127 means the program could not be executed; a child ended by a signal gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

Result RunTool(const std::string& tool, const std::vector<std::string>& args,
               const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return {};
  // Short inputs fit the pipe, so writing before the start cannot block.
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Result r = Start(tool, args, in[0], -1);
  ::close(in[0]);
  return r;
}

Result RunAtTerminal(const std::string& tool, const std::vector<std::string>& args,
                     const std::string& typed) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  (void)!::write(master, typed.data(), typed.size());
  Result r = Start(tool, args, slave, master);
  ::close(slave);
  ::close(master);
  return r;
}

}  // namespace toolstest
