// The mail component: an in-process server under "BASP21" (and "basp21").
//   RcvMail(server "host<TAB>port", user, password, "SAVEALLD", folder)
//     -> array of the full paths saved by this call, or a text saying why not
//   ReadMail(mail file, "", attachment folder)
//     -> array of "name:value" texts, or a non-array for a mail that cannot be read
#pragma once

#include "automation/object.h"

namespace basp21 {

// A new component object, as the server hands it out.
automation::ObjectPtr CreateComponent();

}  // namespace basp21
