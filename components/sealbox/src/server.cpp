// "Sealbox.Encrypt": Encrypt and Decrypt of short secrets under the key of
// the account that runs the caller (see seal.h for the format and the key).
#include "automation/server.h"
#include "seal.h"

namespace {

using automation::Dispatch;
using automation::Variant;

constexpr const char* kProgId = "Sealbox.Encrypt";

class EncryptObject : public Dispatch {
 public:
  EncryptObject() {
    // Arguments convert to text as automation converts them; a Null raises
    // before anything is sealed.
    Method("Encrypt", [](const Args& a) -> Variant {
      const std::string text = a.Text(0);
      const std::string appText = a.Text(1);
      try {
        return sealbox::Seal(text, appText, sealbox::KeyFolder());
      } catch (const sealbox::KeyError& e) {
        throw automation::Error(automation::kPermissionDenied,
                                std::string("Sealbox cannot encrypt: ") + e.what(), kProgId);
      }
    });
    Method("Decrypt", [](const Args& a) -> Variant {
      const std::string sealed = a.Text(0);
      const std::string appText = a.Text(1);
      try {
        return sealbox::Open(sealed, appText, sealbox::KeyFolder());
      } catch (const sealbox::KeyError&) {
        return std::string();  // no home folder: there is no key to open with
      }
    });
  }
  std::string TypeName() const override { return "Encrypt"; }
};

// One class; the rest of the record (interface, type library) stays empty.
const automation::ServerInfo kInfo = {
    {{"{FB5ED7AD-3AF0-41C5-8705-647C840AB2E9}", {kProgId}, "Sealbox Encrypt", [] {
        return std::make_shared<EncryptObject>();
      }}}};

}  // namespace

QP_INPROC_SERVER(kInfo)
