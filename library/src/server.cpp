// The library's registration entry points and its version record.
#include "automation/server.h"
#include "activex.h"
#include "quillpostdll/activex.h"

namespace {

const automation::ServerInfo kInfo = {{{std::string(quillpostdll::kClassId),
                                        {std::string(quillpostdll::kProgId)},
                                        std::string(quillpostdll::kProgId),
                                        [] { return quillpostdll::NewActiveX(); },
                                        std::string(quillpostdll::kInterfaceId),
                                        std::string(quillpostdll::kInterfaceName)}},
                                      std::string(quillpostdll::kTypeLibId),
                                      std::string(quillpostdll::kTypeLibName),
                                      std::string(quillpostdll::kTypeLibVersion)};

// The version resource: installation tools read it with
// `readelf -p .qp_version libQuillpostDLL.so`. OLESelfRegister says that
// the library registers itself.
[[gnu::used, gnu::section(".qp_version")]] constexpr char kVersionResource[] =
    "FileVersion=1.00.0003\0ProductVersion=1.00.0003\0OLESelfRegister\0";
static_assert(std::string_view(kVersionResource + 12, 9) == quillpostdll::kFileVersion &&
              std::string_view(kVersionResource + 37, 9) == quillpostdll::kFileVersion);

}  // namespace

QP_INPROC_SERVER(kInfo)
