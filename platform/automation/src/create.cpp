#include "automation/create.h"

#include <dlfcn.h>

#include <cstdlib>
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

// HKCR as the account sees it: a key of its own hive, else the same key of
// the machine-wide registration, opened for reading only and only when the
// account's hive lacks something.
class ClassRoot {
 public:
  std::string Default(const std::string& key) {
    std::string text = DefaultText(hive::Hive::Default(), key);
    if (!text.empty()) return text;
    if (hive::Hive* m = Machine()) return DefaultText(*m, key);
    return text;
  }
  // Why the machine-wide registration could not be read; empty when it
  // was read or is not there at all.
  const std::string& machineProblem() const { return machineProblem_; }

 private:
  hive::Hive* Machine() {
    if (opened_) return machine_.get();
    opened_ = true;
    const auto file = MachinePrefixFolder() / "hive.sqlite";
    std::error_code ec;
    // No installation registered anything for every account.
    if (!std::filesystem::exists(file, ec) && !ec) return nullptr;
    machine_ = std::make_unique<hive::Hive>(file, hive::Hive::Access::kReadOnly);
    try {
      machine_->KeyExists("HKCR");  // opens it, or says why it cannot
    } catch (const hive::Error& e) {
      machineProblem_ = e.what();
      machine_.reset();
    }
    return machine_.get();
  }

  bool opened_ = false;
  std::unique_ptr<hive::Hive> machine_;
  std::string machineProblem_;
};

}  // namespace

std::filesystem::path MachinePrefixFolder() {
  if (const char* p = std::getenv("QUILLPOST_MACHINE_PREFIX"); p && *p) return p;
  return QP_MACHINE_PREFIX;
}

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
  ClassRoot classes;
  // An unreadable machine-wide registration is named only where it may be
  // why the class was not found.
  auto withMachineProblem = [&classes](std::string why) {
    if (!classes.machineProblem().empty())
      why += "; the machine-wide registration cannot be read: " + classes.machineProblem();
    return why;
  };
  try {
    clsid = classes.Default("HKCR\\" + std::string(progId) + "\\CLSID");
    if (clsid.empty() || clsid.find('\\') != std::string::npos)
      CannotCreate(progId, withMachineProblem("the class is not registered"));
    path = classes.Default("HKCR\\CLSID\\" + clsid + "\\InprocServer32");
  } catch (const hive::Error& e) {
    CannotCreate(progId, e.what());
  }
  if (path.empty())
    CannotCreate(progId, withMachineProblem("no in-process server is registered for " + clsid));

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
