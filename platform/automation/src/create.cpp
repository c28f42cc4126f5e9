#include "automation/create.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "automation/server.h"
#include "hive/hive.h"

namespace automation {
namespace {

using GetClassObjectFn = int (*)(const char*, const char*, void**);

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::function<ObjectPtr()>> systemClasses;  // folded ProgID
  std::map<std::string, void*> loaded;                              // library path
};

Registry& State() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

// The platform's own classes live in libraries beside this one, loaded the
// first time one of their classes is asked for.
const char* SystemLibraryFor(const std::string& folded) {
  if (folded == "wscript.shell") return "libqp_registry.so";
  if (folded == "scripting.filesystemobject") return "libqp_filesystem.so";
  if (folded == "microsoft.xmldom") return "libqp_xml.so";
  return nullptr;
}

std::filesystem::path OwnFolder() {
  Dl_info info{};
  dladdr(reinterpret_cast<const void*>(&OwnFolder), &info);
  return std::filesystem::path(info.dli_fname ? info.dli_fname : "").parent_path();
}

[[noreturn]] void CannotCreate(std::string_view progId, const std::string& why) {
  throw Error(kCannotCreateObject,
              "ActiveX component can't create object: '" + std::string(progId) + "' (" + why + ")");
}

std::string DefaultText(hive::Hive& h, const std::string& key) {
  auto v = h.GetValue(key, "");
  return v ? v->text : std::string();
}

}  // namespace

void RegisterSystemClass(std::string_view progId, std::function<ObjectPtr()> factory) {
  auto& r = State();
  std::lock_guard lock(r.mutex);
  r.systemClasses[FoldMemberName(progId)] = std::move(factory);
}

ObjectPtr CreateObject(std::string_view progId) {
  auto& r = State();
  const std::string folded = FoldMemberName(progId);
  if (const char* lib = SystemLibraryFor(folded)) {
    {
      std::lock_guard lock(r.mutex);
      auto it = r.systemClasses.find(folded);
      if (it != r.systemClasses.end()) return it->second();
    }
    auto path = OwnFolder() / lib;
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) CannotCreate(progId, dlerror());
    std::lock_guard lock(r.mutex);
    auto it = r.systemClasses.find(folded);
    if (it == r.systemClasses.end()) CannotCreate(progId, path.string() + " offers no class");
    return it->second();
  }

  // Everything else comes from the class registrations in the hive.
  if (progId.empty() || progId.find('\\') != std::string_view::npos)
    CannotCreate(progId, "not a ProgID");
  std::string clsid, path;
  try {
    auto& h = hive::Hive::Default();
    clsid = DefaultText(h, "HKCR\\" + std::string(progId) + "\\CLSID");
    if (clsid.empty() || clsid.find('\\') != std::string::npos)
      CannotCreate(progId, "the class is not registered");
    path = DefaultText(h, "HKCR\\CLSID\\" + clsid + "\\InprocServer32");
  } catch (const hive::Error& e) {
    CannotCreate(progId, e.what());
  }
  if (path.empty()) CannotCreate(progId, "no in-process server is registered for " + clsid);

  void* handle = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.loaded.find(path);
    if (it != r.loaded.end()) handle = it->second;
  }
  if (!handle) {
    // Servers stay loaded: objects they made may be alive anywhere.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) CannotCreate(progId, dlerror());
    std::lock_guard lock(r.mutex);
    r.loaded[path] = handle;
  }
  auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!get) CannotCreate(progId, path + " is not an in-process server");
  void* raw = nullptr;
  if (get(clsid.c_str(), "IClassFactory", &raw) != kS_OK || !raw)
    CannotCreate(progId, path + " does not offer the class " + clsid);
  std::unique_ptr<ClassFactory> factory(static_cast<ClassFactory*>(raw));
  auto object = factory->CreateInstance();
  if (!object) CannotCreate(progId, "the class factory gave no object");
  return object;
}

}  // namespace automation
