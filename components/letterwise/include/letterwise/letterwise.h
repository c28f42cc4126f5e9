// The address and date helper: an in-process server under
// "Letterwise.Letterwise_class" (and "Letterwise.Letterwise_Class").
//   NetGetMailAddress(from value) -> the address in it, or ""
//   DateDecode(date and time, 3)  -> "yyyy/mm/dd hh:mm:ss"
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "automation/object.h"

namespace letterwise {

// The names a client and the server both use (client.h calls by them).
inline constexpr std::array<std::string_view, 2> kProgIds = {"Letterwise.Letterwise_class",
                                                             "Letterwise.Letterwise_Class"};
inline constexpr std::string_view kProgId = kProgIds[0];
inline constexpr std::string_view kClassId = "{D35A2FA4-0BA5-4732-B98C-E75E4C7707C1}";
inline constexpr std::string_view kNetGetMailAddress = "NetGetMailAddress";
inline constexpr std::string_view kDateDecode = "DateDecode";
// DateDecode's format, the one there is: "yyyy/mm/dd hh:mm:ss".
inline constexpr int32_t kDateFormat = 3;

automation::ObjectPtr CreateComponent();

}  // namespace letterwise
