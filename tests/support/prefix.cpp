/*
 * Gives tests surroundings of their own: temporary folders, environment variables that are put
 * back afterwards, and helpers for files, commands and child processes. The fixtures combine a
 * folder with variables pointing into it and rely on the order of their members. Failures are
 * reported in two ways: reading or writing a whole file throws, while the command and child
 * helpers return status -1 when nothing could be started.
 */
#include "testsupport/prefix.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::filesystem::path LibDir() { return QP_LIB_DIR; }
std::filesystem::path BinDir() { return QP_BIN_DIR; }
std::filesystem::path CorpusDir() {
  return std::filesystem::path(QP_SOURCE_DIR) / "tests" / "corpus";
}

TempDir::TempDir(std::string_view tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + ".XXXXXX"));
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights away from the folder, and remove_all could not list it
  // then. The error codes keep exceptions out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // Unset and empty are kept apart, so that an unset variable is unset again and not left empty.
  hadPrevious_ = old != nullptr;
  if (old) previous_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadPrevious_)
    setenv(name_.c_str(), previous_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// Members are built in the order of the class, so dir_ exists before the variables use its path;
// in reverse, the variables are put back before the folder is removed.
TempPrefix::TempPrefix()
    : dir_("qp-prefix"),
      env_("QUILLPOST_PREFIX", dir_.path().string()),
      machine_("QUILLPOST_MACHINE_PREFIX", (dir_ / "no-machine-wide-registration").string()) {}

TempDataHome::TempDataHome(std::string_view tag)
    : dir_(tag), env_("XDG_DATA_HOME", dir_.path().string()) {}

namespace {
// -1 covers both a library that does not load and a missing entry. RTLD_NOW makes unresolved
// symbols fail at loading instead of during the call.
int CallEntry(std::string_view libraryFile, const char* entry) {
  auto path = LibDir() / libraryFile;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return -1;
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, entry));
  return fn ? fn() : -1;
}
}  // namespace

bool RegisterServer(std::string_view libraryFile) {
  return CallEntry(libraryFile, "DllRegisterServer") == 0;
}
bool UnregisterServer(std::string_view libraryFile) {
  return CallEntry(libraryFile, "DllUnregisterServer") == 0;
}

std::string Base64Lines(std::string_view bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t groups = 0;
  // Three bytes make 24 bits and four characters; missing bytes count as zero and are shown as
  // "=". "M" (0x4D) gives the indices 19 and 16, hence "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? k[v & 63] : '=';
    // 19 groups of four are the 76 characters of a line, from 57 bytes.
    if (++groups == 19) {
      out += "\r\n";
      groups = 0;
    }
  }
  // Ends only an unfinished line: 57 bytes get one CR LF, not two, and empty input stays empty.
  if (groups) out += "\r\n";
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal has no exit status and gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string ReadAllAndClose(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  return all;
}

CommandResult RunInChild(const std::function<std::string()>& body, bool asOrdinaryAccount) {
  CommandResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    close(fds[0]);
    // The group goes first, because after setuid the process may no longer change it.
    if (asOrdinaryAccount && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string out = body();
    (void)!write(fds[1], out.data(), out.size());
    // Skips exit handlers and static destructors, which the child copied from the parent.
    _exit(0);
  }
  // While this copy of the write end is open, the read below would never reach the end of the
  // pipe.
  close(fds[1]);
  // Read before waiting: a child with more output than the pipe holds blocks in write until
  // someone reads.
  r.out = ReadAllAndClose(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

FolderEntries FolderState(const std::filesystem::path& folder) {
  FolderEntries out;
  auto add = [&](const std::filesystem::path& p) {
    // lstat describes a symbolic link itself, not its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out[p.string()] = {st.st_mode, st.st_size,
                       st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  };
  // The folder's own modification time reveals an entry that was created and removed again.
  add(folder);
  for (const auto& e : std::filesystem::directory_iterator(folder)) add(e.path());
  return out;
}

std::vector<pid_t> ProcessesOf(const std::filesystem::path& program, const std::string& variable) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  std::error_code ec;
  // /proc/<pid>/exe gives the resolved path, so links in program must be resolved before
  // comparing.
  const std::string exe = fs::canonical(program, ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError).string() != exe) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    // Entries end in a NUL and are compared whole, so "A=1" does not match "A=12". They show the
    // environment at the program's start, not later changes by setenv.
    for (std::string var; std::getline(in, var, '\0');)
      if (var == variable) {
        pids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
        break;
      }
  }
  return pids;
}

}  // namespace testsupport
