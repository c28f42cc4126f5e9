#include "basp21/basp21.h"

namespace basp21 {
namespace {

class Component : public automation::Dispatch {
 public:
  Component() {
    Method("RcvMail", [](const Args&) -> automation::Variant {
      throw automation::Error(automation::kNotImplemented, "RcvMail: not implemented", "BASP21");
    });
    Method("ReadMail", [](const Args&) -> automation::Variant {
      throw automation::Error(automation::kNotImplemented, "ReadMail: not implemented", "BASP21");
    });
  }
  std::string TypeName() const override { return "BASP21"; }
};

}  // namespace

automation::ObjectPtr CreateComponent() { return std::make_shared<Component>(); }

}  // namespace basp21
