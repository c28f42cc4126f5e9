// The POP3 password in the settings key: Save stores it plain with the flag
// "0", and the first start after that encrypts it with the account's own key
// ("Sealbox.Encrypt") and sets the flag "1"; every later start decrypts it
// into Text3, which holds the plain password for the whole run.
#pragma once

#include <string>
#include <string_view>

#include "automation/object.h"
#include "settings/form.h"

namespace settings {

// Bound into every encryption as its second argument. It is no secret (the
// secret is the account's key); it only ties the stored text to this program.
inline constexpr std::string_view kApplicationText = "Quillpost3";
static_assert(kApplicationText.size() == 10);

// Runs right after start-up has put POP3ServerPassword into Text3. Reads
// POP3ServerPasswordFlg through the library object; errors of the
// component or of the registry are not caught.
void PasswordStep(Form& form, automation::Object& library);

// The reading half of the password step, for settings loaded again while
// the program runs: an encrypted stored password is decrypted into Text3, a
// plain one (the flag "0") stays as loaded; nothing is written.
void PasswordIntoBox(Form& form, automation::Object& library);

inline constexpr std::string_view kExplanationTitle = "仕組み";

// The explanation that Command3 shows, naming Command1 by its caption as the
// window shows it now.
std::string PasswordExplanation(const Form& form);

}  // namespace settings
