// letterwise::Client: the address and date helper's members as typed calls,
// for the program that creates it by ProgID. The calls stay late-bound (by
// member name, through Object::Call); the names and conversions are written
// here once.
//
//   auto object = automation::CreateObject(letterwise::kProgId);
//   letterwise::Client helper(*object);
//   std::string address = helper.NetGetMailAddress(from);
#pragma once

#include <cstdint>
#include <string>

#include "automation/object.h"
#include "letterwise/letterwise.h"

namespace letterwise {

class Client {
 public:
  explicit Client(automation::Object& helper) : helper_(helper) {}

  // The address in a From value, or "" when it holds none.
  std::string NetGetMailAddress(const std::string& from) {
    return helper_.Call(kNetGetMailAddress, {automation::Variant(from)}).ToText();
  }

  // A date and time (an automation date, a number of days, or a date text)
  // as "yyyy/mm/dd hh:mm:ss". Raises for what is no date, and for another
  // format than kDateFormat.
  std::string DateDecode(const automation::Variant& date, int32_t format = kDateFormat) {
    return helper_.Call(kDateDecode, {date, automation::Variant(format)}).ToText();
  }

 private:
  automation::Object& helper_;
};

}  // namespace letterwise
