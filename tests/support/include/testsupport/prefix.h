// A prefix of its own for one test: a temporary folder that holds the hive,
// set as QUILLPOST_PREFIX while the fixture lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace testsupport {

// Folders of the build, for tests that load libraries or run programs.
std::filesystem::path LibDir();
std::filesystem::path BinDir();

// The processes running `program` (a path, compared with each process's
// executable) whose environment holds the entry `variable` ("NAME=value"),
// by their ids: a server's children that the test or benchmark cannot ask
// the server for.
std::vector<pid_t> ProcessesOf(const std::filesystem::path& program, const std::string& variable);
// The public test mails in the source tree (tests/corpus), each collection
// with its licence.
std::filesystem::path CorpusDir();

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "qp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable while it lives, then puts back what was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, previous_;
  bool hadPrevious_;
};

// It also points QUILLPOST_MACHINE_PREFIX at a folder that is not there, so
// that no class registered for every account of the machine the tests run
// on takes the place of one the test did not register.
class TempPrefix {
 public:
  TempPrefix();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv machine_;
};

// A data folder of its own (XDG_DATA_HOME) while it lives, so that the
// sealing key of a test never lands in the account's real one.
class TempDataHome {
 public:
  explicit TempDataHome(std::string_view tag = "qp-data");
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Registers an in-process server of the build ("libQuillpostDLL.so") in the
// current prefix through its own DllRegisterServer; false when that fails.
bool RegisterServer(std::string_view libraryFile);
bool UnregisterServer(std::string_view libraryFile);

std::string ReadFile(const std::filesystem::path& path);

// The bytes as base64 for a mail part: lines of 76 characters ended by CR LF.
std::string Base64Lines(std::string_view bytes);
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// The folder and every entry in it (not below), each with its mode, size and
// modification time in nanoseconds: what a reader must leave as it found it.
using FolderEntries = std::map<std::string, std::tuple<mode_t, off_t, int64_t>>;
FolderEntries FolderState(const std::filesystem::path& folder);

// Reads `fd` (a pipe from a child) to its end, closes it and gives the bytes.
std::string ReadAllAndClose(int fd);

// Runs a shell command and gives its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult RunCommand(const std::string& command);

// Runs `body` in a forked child and gives its exit status and the text it
// returned. With `asOrdinaryAccount`, a child of root first drops to the
// account 65534, so that file modes bind it as they bind the users.
CommandResult RunInChild(const std::function<std::string()>& body, bool asOrdinaryAccount);

}  // namespace testsupport
