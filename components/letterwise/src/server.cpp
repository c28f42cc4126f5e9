// The four entry points of libletterwise.so.
#include "automation/server.h"
#include "letterwise/letterwise.h"

namespace {
automation::ServerInfo MakeInfo() {
  automation::ClassInfo c;
  c.clsid = "{D35A2FA4-0BA5-4732-B98C-E75E4C7707C1}";
  c.progIds = {"Letterwise.Letterwise_class", "Letterwise.Letterwise_Class"};
  c.description = "Letterwise address and date helper";
  c.create = [] { return letterwise::CreateComponent(); };
  automation::ServerInfo info;
  info.classes.push_back(std::move(c));
  return info;
}
const automation::ServerInfo kInfo = MakeInfo();
}  // namespace

QP_INPROC_SERVER(kInfo)
