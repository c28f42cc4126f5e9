// regsvr: registers an in-process server by calling the library's own entry
// point, in the hive of the current prefix (the account's) or, with /m, in
// the machine-wide registration that every account's creation by ProgID
// falls back on.
//
//   regsvr [/u] [/s] [/m] LIBRARY.so
//
// /u unregisters (DllUnregisterServer), /s says nothing on success. Errors
// always go to standard error; the exit status is 0 on success, 1 otherwise.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "automation/create.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: regsvr [/u] [/s] [/m] LIBRARY.so\n"
    "  registers the in-process server LIBRARY.so (its DllRegisterServer) for this\n"
    "  account, in the hive of the current prefix;\n"
    "  /u unregisters it (DllUnregisterServer), /s prints nothing on success,\n"
    "  /m registers or unregisters it for every account (the machine-wide\n"
    "     registration, which needs the rights of the installation, as root).\n"
    "  regsvr --version prints the version.\n";

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Calls `entry` of the library; its writes go to the hive of the prefix in
// QUILLPOST_PREFIX, read by the library's hive layer at each write.
int CallEntry(const std::string& library, const char* entry) {
  std::error_code ec;
  // An absolute path, so that dlopen loads this very file and not one of the
  // same name from the library search path.
  const std::string path = fs::absolute(library, ec).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "regsvr: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  auto fn = reinterpret_cast<int (*)()>(dlsym(handle, entry));
  if (!fn) {
    std::fprintf(stderr, "regsvr: %s is not an in-process server: it has no %s entry point\n",
                 library.c_str(), entry);
    return 1;
  }
  const int rc = fn();
  if (rc != 0) {
    std::fprintf(stderr, "regsvr: %s in %s failed with code 0x%08X\n", entry, library.c_str(),
                 static_cast<unsigned>(rc));
    return 1;
  }
  return 0;
}

// The machine-wide registration is read by every account at any time, so it
// is never written in place: the library writes into a copy in a staging
// folder beside it, which then replaces the hive in one rename, readable by
// all (it holds class names and library paths, nothing secret). One
// registration at a time, under a lock on the folder.
int CallEntryMachineWide(const std::string& library, const char* entry) {
  const fs::path folder = automation::MachinePrefixFolder();
  const fs::path hive = folder / "hive.sqlite";
  auto refuse = [&](const std::string& what) {
    std::fprintf(stderr, "regsvr: cannot %s the machine-wide registration in %s: %s%s\n",
                 what.c_str(), folder.c_str(), std::strerror(errno),
                 errno == EACCES || errno == EPERM ? " (register for every account as root)" : "");
    return 1;
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return refuse("create");
    ::chmod(folder.c_str(), 0755);  // whatever the umask
  }
  const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return refuse("open");
  std::string staging = (folder / ".staging-XXXXXX").string();
  if (!::mkdtemp(staging.data())) return refuse("write");
  const fs::path copy = fs::path(staging) / "hive.sqlite";
  int rc = 1;
  if (fs::exists(hive, ec) && !fs::copy_file(hive, copy, ec)) {
    std::fprintf(stderr, "regsvr: cannot copy %s: %s\n", hive.c_str(), ec.message().c_str());
  } else {
    ::setenv("QUILLPOST_PREFIX", staging.c_str(), 1);
    rc = CallEntry(library, entry);
    if (rc == 0 && (::chmod(copy.c_str(), 0644) != 0 || ::rename(copy.c_str(), hive.c_str()) != 0))
      rc = refuse("replace");
  }
  fs::remove_all(staging, ec);
  ::close(lock);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false, machine = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string l = Lower(a);
    if (l == "/u" || l == "-u") {
      unregister = true;
    } else if (l == "/s" || l == "-s") {
      silent = true;
    } else if (l == "/m" || l == "-m") {
      machine = true;
    } else if (l == "/?" || l == "-?" || l == "-h" || l == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (l == "--version") {
      std::puts("regsvr (Quillpost3) " QP_VERSION);
      return 0;
    } else if (library.empty() && !(a.size() == 2 && (a[0] == '/' || a[0] == '-'))) {
      library = a;
    } else {
      std::fprintf(stderr, "regsvr: unexpected argument \"%s\"\n%s", a.c_str(), kUsage);
      return 1;
    }
  }
  if (library.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }

  std::error_code ec;
  if (!fs::is_regular_file(library, ec)) {
    std::fprintf(stderr, "regsvr: %s: no such file\n", library.c_str());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  if ((machine ? CallEntryMachineWide(library, entry) : CallEntry(library, entry)) != 0) return 1;
  if (!silent)
    std::printf("%s in %s succeeded%s.\n", entry, library.c_str(),
                machine ? " for every account" : "");
  return 0;
}
