// The sealing component: an in-process server under "Sealbox.Encrypt".
//   Encrypt(text, application text) -> the sealed text, under the key of the
//                                      account that runs the caller
//   Decrypt(sealed, application text) -> the text, or "" when it does not open
#pragma once

#include <string_view>

#include "automation/object.h"

namespace sealbox {

inline constexpr const char* kProgId = "Sealbox.Encrypt";
inline constexpr const char* kClassId = "{FB5ED7AD-3AF0-41C5-8705-647C840AB2E9}";
// The members, as a client and the server both name them (client.h).
inline constexpr std::string_view kEncrypt = "Encrypt";
inline constexpr std::string_view kDecrypt = "Decrypt";

// A new component object, as the server hands it out.
automation::ObjectPtr CreateComponent();

}  // namespace sealbox
