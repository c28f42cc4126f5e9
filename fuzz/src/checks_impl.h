// The checks, one per parser; each lives beside the code it needs.
#pragma once

#include "fuzzchecks/checks.h"

namespace fuzzchecks {

extern const Check kReadMail, kAddressDate, kDiary, kDiaryAppend, kXml, kReg, kWebHtml, kWebPage, kHttpDate,
    kAuthResults, kWebReply, kMonthIndex;

}  // namespace fuzzchecks
