// The four entry points of libletterwise.so.
#include "automation/server.h"
#include "letterwise/letterwise.h"

namespace {
// One class; the rest of the record (interface, type library) stays empty.
const automation::ServerInfo kInfo = {
    {{"{D35A2FA4-0BA5-4732-B98C-E75E4C7707C1}",
      {"Letterwise.Letterwise_class", "Letterwise.Letterwise_Class"},
      "Letterwise address and date helper",
      [] { return letterwise::CreateComponent(); }}}};
}  // namespace

QP_INPROC_SERVER(kInfo)
