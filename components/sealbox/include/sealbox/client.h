// sealbox::Client: the sealing component's members as typed calls, for the
// program that creates it by ProgID. The calls stay late-bound (by member
// name, through Object::Call); the names and conversions are written here
// once.
//
//   auto object = automation::CreateObject(sealbox::kProgId);
//   std::string sealed = sealbox::Client(*object).Encrypt(password, appText);
#pragma once

#include <string>

#include "automation/object.h"
#include "sealbox/sealbox.h"

namespace sealbox {

class Client {
 public:
  explicit Client(automation::Object& box) : box_(box) {}

  // The sealed text, under the key of the account that runs the caller.
  // Raises when there is no key and none can be made.
  std::string Encrypt(const std::string& text, const std::string& appText) {
    return box_.Call(kEncrypt, {automation::Variant(text), automation::Variant(appText)}).ToText();
  }

  // The text, or "" when it does not open (another key, another application
  // text, no sealed text at all).
  std::string Decrypt(const std::string& sealed, const std::string& appText) {
    return box_.Call(kDecrypt, {automation::Variant(sealed), automation::Variant(appText)})
        .ToText();
  }

 private:
  automation::Object& box_;
};

}  // namespace sealbox
