#include "letterwise/letterwise.h"

namespace letterwise {
namespace {

class Component : public automation::Dispatch {
 public:
  Component() {
    Method("NetGetMailAddress", [](const Args&) -> automation::Variant {
      throw automation::Error(automation::kNotImplemented, "NetGetMailAddress: not implemented",
                              "Letterwise");
    });
    Method("DateDecode", [](const Args&) -> automation::Variant {
      throw automation::Error(automation::kNotImplemented, "DateDecode: not implemented",
                              "Letterwise");
    });
  }
  std::string TypeName() const override { return "Letterwise_Class"; }
};

}  // namespace

automation::ObjectPtr CreateComponent() { return std::make_shared<Component>(); }

}  // namespace letterwise
