/*
 * Records a server library's classes in the default hive, removes them again, and hands out
 * factories for them. Register writes the ProgID, CLSID and path keys that CreateObject later
 * follows to load the library and ask GetClassObject for a factory. Objects and locks made through
 * a factory share one counter, and CanUnloadNow answers kS_OK only while it is zero.
 */
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "automation/server.h"
#include "hive/hive.h"

namespace automation::server {
namespace {

bool SameClsid(const std::string& a, const char* b) {
  return b && hive::Fold(a) == hive::Fold(b);
}

// Keeps references to the class entry and the counter, so both must outlive the factory. The
// counter must also outlive the objects made here, since their deleters write to it.
class Factory : public ClassFactory {
 public:
  Factory(const ClassInfo& info, std::atomic<int>& live) : info_(info), live_(live) {}
  ObjectPtr CreateInstance() override {
    auto inner = info_.create();
    if (!inner) return nullptr;
    ++live_;
    // The deleter may run long after this factory is deleted, so it captures the counter's address
    // and not `this`.
    std::atomic<int>* live = &live_;
    Object* raw = inner.get();
    // The outer pointer keeps the object and the server's count together.
    return ObjectPtr(raw, [inner = std::move(inner), live](Object*) mutable {
      // Released before the count drops: if this was the last reference, the destructor has
      // finished before the count can reach zero.
      inner.reset();
      --*live;
    });
  }
  void LockServer(bool lock) override { lock ? ++live_ : --live_; }

 private:
  const ClassInfo& info_;
  std::atomic<int>& live_;
};

void SetDefault(hive::Hive& h, const std::string& key, const std::string& text) {
  h.SetValue(key, "", hive::Value::String(text));
}

}  // namespace

int Register(const ServerInfo& info, const void* anchor) {
  Dl_info dl{};
  if (!dladdr(anchor, &dl) || !dl.dli_fname) return kSelfRegError;
  std::error_code ec;
  // The recorded path must be absolute and free of symbolic links, since another process with
  // another working folder will load it.
  auto path = std::filesystem::canonical(dl.dli_fname, ec);
  if (ec) return kSelfRegError;
  try {
    auto& h = hive::Hive::Default();
    for (auto& c : info.classes) {
      const std::string clsKey = "HKCR\\CLSID\\" + c.clsid;
      SetDefault(h, clsKey, c.description);
      SetDefault(h, clsKey + "\\InprocServer32", path.string());
      h.SetValue(clsKey + "\\InprocServer32", "ThreadingModel", hive::Value::String("Apartment"));
      if (!c.progIds.empty()) SetDefault(h, clsKey + "\\ProgID", c.progIds.front());
      // Each ProgID leads to the same CLSID, while the class's own ProgID key above names just the
      // first one.
      for (auto& p : c.progIds) {
        SetDefault(h, "HKCR\\" + p, c.description);
        SetDefault(h, "HKCR\\" + p + "\\CLSID", c.clsid);
      }
      if (!c.interfaceId.empty()) SetDefault(h, "HKCR\\Interface\\" + c.interfaceId, c.interfaceName);
      if (!info.typeLibId.empty()) SetDefault(h, clsKey + "\\TypeLib", info.typeLibId);
    }
    if (!info.typeLibId.empty()) {
      const std::string lib = "HKCR\\TypeLib\\" + info.typeLibId + "\\" + info.typeLibVersion;
      SetDefault(h, lib, info.typeLibName);
      SetDefault(h, lib + "\\0\\linux64", path.string());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: registration failed: %s\n", path.c_str(), e.what());
    return kSelfRegError;
  }
  return kS_OK;
}

// Needs no library path: the keys to delete follow from the same ids that Register used.
int Unregister(const ServerInfo& info) {
  try {
    auto& h = hive::Hive::Default();
    for (auto& c : info.classes) {
      h.DeleteKey("HKCR\\CLSID\\" + c.clsid);
      for (auto& p : c.progIds) h.DeleteKey("HKCR\\" + p);
      if (!c.interfaceId.empty()) h.DeleteKey("HKCR\\Interface\\" + c.interfaceId);
    }
    if (!info.typeLibId.empty()) h.DeleteKey("HKCR\\TypeLib\\" + info.typeLibId);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unregistration failed: %s\n", e.what());
    return kSelfRegError;
  }
  return kS_OK;
}

int GetClassObject(const ServerInfo& info, const char* clsid, void** factory,
                   std::atomic<int>& liveObjects) {
  if (!factory) return kE_FAIL;
  *factory = nullptr;
  // The result is already null here, so a caller whose class is not found holds no stale pointer.
  // On success the caller owns the new factory and must delete it, as CreateObject does through a
  // unique_ptr.
  for (auto& c : info.classes) {
    if (SameClsid(c.clsid, clsid)) {
      *factory = new Factory(c, liveObjects);
      return kS_OK;
    }
  }
  return kClassNotAvailable;
}

int CanUnloadNow(const std::atomic<int>& liveObjects) {
  return liveObjects.load() == 0 ? kS_OK : kS_FALSE;
}

}  // namespace automation::server
