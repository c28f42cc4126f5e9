// StripMetadata and MakeWebSizes of the public header, through the module
// that does the work (module.h). A module that cannot be loaded is a
// failure of the call, said in its detail: the pass then keeps the mail of
// a file it could not strip in the failed folder, and leaves the web sizes
// it could not make to the next pass.
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "module.h"

namespace pictures {
namespace {

namespace fs = std::filesystem;

struct Loaded {
  const module::Table* table = nullptr;
  std::string error;  // why there is no table
};

std::mutex guard;
fs::path lookIn;
std::map<std::string, Loaded> loaded;

// The object this code is linked into: a program, whose name dladdr gives
// as it was started (a relative one read from the kernel instead), or a
// library, named by the path it was loaded from.
fs::path OwnFile() {
  Dl_info info{};
  std::error_code ec;
  if (dladdr(reinterpret_cast<const void*>(&OwnFile), &info) && info.dli_fname) {
    const fs::path named(info.dli_fname);
    if (named.is_absolute()) {
      fs::path real = fs::canonical(named, ec);
      if (!ec) return real;
    }
  }
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

std::vector<fs::path> Folders() {
  if (!lookIn.empty()) return {lookIn};
  const fs::path own = OwnFile().parent_path();
  if (own.empty()) return {};
  // The installation's folder of libraries as seen from bin/, and the
  // build tree's lib/ beside bin/ (the same folder outside a system
  // installation).
  std::vector<fs::path> folders{(own / QP_PICTURES_FROM_PROGRAM).lexically_normal()};
  const fs::path build = (own / "../lib").lexically_normal();
  if (build != folders.front()) folders.push_back(build);
  return folders;
}

Loaded Load(const std::string& name) {
  std::string tried;
  for (const fs::path& folder : Folders()) {
    const fs::path file = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      tried += (tried.empty() ? "" : ", ") + file.string();
      continue;
    }
    // RTLD_NODELETE: the module's threads may outlive a handle.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      const char* why = dlerror();
      return {nullptr, "the picture module " + file.string() +
                           " cannot be loaded: " + (why ? why : "no reason given")};
    }
    auto entry = reinterpret_cast<const module::Table* (*)()>(dlsym(handle, module::kEntry));
    const module::Table* table = entry ? entry() : nullptr;
    if (!table || table->version != module::kVersion ||
        table->stripResultSize != sizeof(StripResult) ||
        table->sizesResultSize != sizeof(SizesResult))
      return {nullptr, "the picture module " + file.string() + " is of another build"};
    return {table, {}};
  }
  return {nullptr, "the picture module " + name + " is not installed (looked for in " +
                       (tried.empty() ? std::string("no folder") : tried) + ")"};
}

// The table of the module `name`, loaded on the first call; `error` says
// why there is none.
const module::Table* Module(const std::string& name, std::string& error) {
  std::lock_guard<std::mutex> hold(guard);
  auto it = loaded.find(name);
  if (it == loaded.end()) it = loaded.emplace(name, Load(name)).first;
  error = it->second.error;
  return it->second.table;
}

}  // namespace

namespace module {

void LookIn(const fs::path& folder) {
  std::lock_guard<std::mutex> hold(guard);
  lookIn = folder;
  loaded.clear();
}

}  // namespace module

StripResult StripMetadata(const fs::path& file) {
  std::string error;
  const module::Table* table = Module(module::kStripModule, error);
  if (!table || !table->strip) return {Stripped::kFailed, "", error};
  return table->strip(file);
}

SizesResult MakeWebSizes(const fs::path& published, const fs::path& sizedFolder) {
  std::string error;
  const module::Table* table = Module(module::kSizesModule, error);
  if (!table || !table->sizes) return {Sized::kFailed, {}, error};
  return table->sizes(published, sizedFolder);
}

}  // namespace pictures
