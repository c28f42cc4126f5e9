// The four entry points of libbasp21.so.
#include "automation/server.h"
#include "basp21/basp21.h"

namespace {
// One class; the rest of the record (interface, type library) stays empty.
const automation::ServerInfo kInfo = {{{std::string(basp21::kClassId),
                                        {basp21::kProgIds.begin(), basp21::kProgIds.end()},
                                        "BASP21 mail component",
                                        [] { return basp21::CreateComponent(); }}}};
}  // namespace

QP_INPROC_SERVER(kInfo)
