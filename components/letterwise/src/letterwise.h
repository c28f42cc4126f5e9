// The parts of the helper, for its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automation/variant.h"

namespace letterwise {

// The address in a From value ("" when there is none): GMime's parser
// first; for the addresses Japanese carriers issued against RFC 5322
// (user..name.@docomo.ne.jp, .user@ezweb.ne.jp), which it rejects, the text
// between angle brackets, or else the one word that holds an at sign.
std::string MailAddress(std::string_view from);

// "yyyy/mm/dd hh:mm:ss" for an automation date (as it is: dates carry no
// zone), a number of days, or a date text (mail headers' form, converted
// to Japan time, or an already numeric "yyyy/mm/dd hh:mm:ss" form).
std::optional<std::string> FormatDate(const automation::Variant& value);

}  // namespace letterwise
