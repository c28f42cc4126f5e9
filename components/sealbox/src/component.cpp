#include "sealbox/sealbox.h"

#include "automation/error.h"
#include "seal.h"

namespace sealbox {
namespace {

using automation::Dispatch;
using automation::Variant;

class EncryptObject : public Dispatch {
 public:
  EncryptObject() {
    // Arguments convert to text as automation converts them; a Null raises
    // before anything is sealed.
    Method(kEncrypt, [](const Args& a) -> Variant {
      const std::string text = a.Text(0);
      const std::string appText = a.Text(1);
      try {
        return Seal(text, appText, KeyFolder());
      } catch (const KeyError& e) {
        throw automation::Error(automation::kPermissionDenied,
                                std::string("Sealbox cannot encrypt: ") + e.what(), kProgId);
      }
    });
    Method(kDecrypt, [](const Args& a) -> Variant {
      const std::string sealed = a.Text(0);
      const std::string appText = a.Text(1);
      try {
        return Open(sealed, appText, KeyFolder());
      } catch (const KeyError&) {
        return std::string();  // no home folder: there is no key to open with
      }
    });
  }
  std::string TypeName() const override { return "Encrypt"; }
};

}  // namespace

automation::ObjectPtr CreateComponent() { return std::make_shared<EncryptObject>(); }

}  // namespace sealbox
