// The four entry points of libbasp21.so.
#include "automation/server.h"
#include "basp21/basp21.h"

namespace {
// One class; the rest of the record (interface, type library) stays empty.
const automation::ServerInfo kInfo = {
    {{"{BB1BC9AE-513C-4EB5-B9DA-3A9B87E1B103}", {"BASP21", "basp21"}, "BASP21 mail component", [] {
        return basp21::CreateComponent();
      }}}};
}  // namespace

QP_INPROC_SERVER(kInfo)
