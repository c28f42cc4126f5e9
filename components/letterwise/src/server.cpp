// The four entry points of libletterwise.so.
#include "automation/server.h"
#include "letterwise/letterwise.h"

namespace {
// One class; the rest of the record (interface, type library) stays empty.
const automation::ServerInfo kInfo = {
    {{std::string(letterwise::kClassId),
      {letterwise::kProgIds.begin(), letterwise::kProgIds.end()},
      "Letterwise address and date helper",
      [] { return letterwise::CreateComponent(); }}}};
}  // namespace

QP_INPROC_SERVER(kInfo)
