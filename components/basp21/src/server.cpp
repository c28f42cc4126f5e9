// The four entry points of libbasp21.so.
#include "automation/server.h"
#include "basp21/basp21.h"

namespace {
automation::ServerInfo MakeInfo() {
  automation::ClassInfo c;
  c.clsid = "{BB1BC9AE-513C-4EB5-B9DA-3A9B87E1B103}";
  c.progIds = {"BASP21", "basp21"};
  c.description = "BASP21 mail component";
  c.create = [] { return basp21::CreateComponent(); };
  automation::ServerInfo info;
  info.classes.push_back(std::move(c));
  return info;
}
const automation::ServerInfo kInfo = MakeInfo();
}  // namespace

QP_INPROC_SERVER(kInfo)
