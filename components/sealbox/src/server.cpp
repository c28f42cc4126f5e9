// The four entry points of libsealbox.so.
#include "automation/server.h"
#include "sealbox/sealbox.h"

namespace {
// One class; the rest of the record (interface, type library) stays empty.
const automation::ServerInfo kInfo = {
    {{sealbox::kClassId, {sealbox::kProgId}, "Sealbox Encrypt", [] {
        return sealbox::CreateComponent();
      }}}};
}  // namespace

QP_INPROC_SERVER(kInfo)
