/*
 * Copies the separately defined checks into one static table, so the pointers Find gives stay
 * valid for the whole run.
 */
#include "checks_impl.h"

namespace fuzzchecks {

std::span<const Check> All() {
  static const Check all[] = {kReadMail, kAddressDate, kDiary, kDiaryAppend, kXml, kReg, kWebHtml, kWebPage, kHttpDate, kAuthResults, kWebReply, kMonthIndex};
  return all;
}

const Check* Find(std::string_view name) {
  for (const Check& c : All())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace fuzzchecks
