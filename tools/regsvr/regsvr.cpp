// regsvr: registers an in-process server in the hive of the current prefix
// by calling the library's own entry point.
//
//   regsvr [/u] [/s] LIBRARY.so
//
// /u unregisters (DllUnregisterServer), /s says nothing on success. Errors
// always go to standard error; the exit status is 0 on success, 1 otherwise.
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kUsage =
    "Usage: regsvr [/u] [/s] LIBRARY.so\n"
    "  registers the in-process server LIBRARY.so (its DllRegisterServer);\n"
    "  /u unregisters it (DllUnregisterServer), /s prints nothing on success.\n";

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string l = Lower(a);
    if (l == "/u" || l == "-u") {
      unregister = true;
    } else if (l == "/s" || l == "-s") {
      silent = true;
    } else if (l == "/?" || l == "-?" || l == "-h" || l == "--help") {
      std::fputs(kUsage, stdout);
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
  if (!std::filesystem::is_regular_file(library, ec)) {
    std::fprintf(stderr, "regsvr: %s: no such file\n", library.c_str());
    return 1;
  }
  // An absolute path, so that dlopen loads this very file and not one of the
  // same name from the library search path.
  const std::string path = std::filesystem::absolute(library, ec).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "regsvr: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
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
  if (!silent) std::printf("%s in %s succeeded.\n", entry, library.c_str());
  return 0;
}
