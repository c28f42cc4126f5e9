// Writing an in-process automation server: a shared library that exports
// DllRegisterServer, DllUnregisterServer, DllGetClassObject and
// DllCanUnloadNow, and nothing else (cmake/inproc_server.map).
//
//   static const automation::ServerInfo kInfo = {...};
//   QP_INPROC_SERVER(kInfo)
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "automation/object.h"

namespace automation {

struct ClassInfo {
  std::string clsid;                  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::vector<std::string> progIds;   // each one names the same class
  std::string description;
  std::function<ObjectPtr()> create;  // a new object for every call
  std::string interfaceId;            // optional: the class's default interface
  std::string interfaceName;
};

struct ServerInfo {
  std::vector<ClassInfo> classes;
  std::string typeLibId;       // optional
  std::string typeLibName;
  std::string typeLibVersion;  // "3.0"
};

// The class factory that DllGetClassObject hands out.
class ClassFactory {
 public:
  virtual ~ClassFactory() = default;
  virtual ObjectPtr CreateInstance() = 0;
  virtual void LockServer(bool lock) = 0;
};

// Result codes of the four entry points, as automation has them.
constexpr int kS_OK = 0;
constexpr int kS_FALSE = 1;
constexpr int kE_FAIL = static_cast<int>(0x80004005u);
constexpr int kClassNotAvailable = static_cast<int>(0x80040111u);  // CLASS_E_CLASSNOTAVAILABLE
constexpr int kSelfRegError = static_cast<int>(0x80040201u);       // SELFREG_E_CLASS

namespace server {
// The generic halves of the entry points; `anchor` is any address inside
// the server library, so that its own path can be recorded.
int Register(const ServerInfo& info, const void* anchor);
int Unregister(const ServerInfo& info);
// `liveObjects` counts the objects and locks of one server library.
int GetClassObject(const ServerInfo& info, const char* clsid, void** factory,
                   std::atomic<int>& liveObjects);
int CanUnloadNow(const std::atomic<int>& liveObjects);
}  // namespace server

}  // namespace automation

#define QP_INPROC_SERVER(info)                                                           \
  namespace {                                                                            \
  std::atomic<int> qp_live_objects{0};                                                   \
  }                                                                                      \
  extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {            \
    return ::automation::server::Register(info,                                          \
                                          reinterpret_cast<const void*>(&DllRegisterServer)); \
  }                                                                                      \
  extern "C" __attribute__((visibility("default"))) int DllUnregisterServer() {          \
    return ::automation::server::Unregister(info);                                       \
  }                                                                                      \
  extern "C" __attribute__((visibility("default"))) int DllGetClassObject(               \
      const char* clsid, const char* /*iid*/, void** factory) {                          \
    return ::automation::server::GetClassObject(info, clsid, factory, qp_live_objects);  \
  }                                                                                      \
  extern "C" __attribute__((visibility("default"))) int DllCanUnloadNow() {              \
    return ::automation::server::CanUnloadNow(qp_live_objects);                          \
  }
