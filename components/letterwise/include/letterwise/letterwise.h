// The address and date helper: an in-process server under
// "Letterwise.Letterwise_class" (and "Letterwise.Letterwise_Class").
//   NetGetMailAddress(from value) -> the address in it, or ""
//   DateDecode(date and time, 3)  -> "yyyy/mm/dd hh:mm:ss"
#pragma once

#include "automation/object.h"

namespace letterwise {

automation::ObjectPtr CreateComponent();

}  // namespace letterwise
