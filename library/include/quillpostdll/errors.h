// The error codes the operations of ActiveX raise, and what each means. A
// late-bound client receives them as the number of a raised error; they
// follow the automation conventions, so that scripts that test them keep
// working.
#pragma once

#include <cstdint>

#include "automation/error.h"

namespace quillpostdll::errors {

// CreateRSSFile2: a listed entry's date has no year and month (fewer than
// two pieces between "/" signs), as an entry without a date has.
inline constexpr int32_t kSubscriptOutOfRange = 9;

// WriteXMLSub: iDOMObj or iObj is not an object, or the new element could
// not be made.
inline constexpr int32_t kObjectRequired = 424;

// CreateRSSFile2: the list maximum is a number that does not fit 32 bits.
inline constexpr int32_t kOverflow = automation::kOverflow;

// CreateRSSFile2: the diary file cannot be opened or read.
inline constexpr int32_t kDiaryUnreadable = automation::kPermissionDenied;

// CreateRSSFile2: the feed file or its temporary files cannot be written.
inline constexpr int32_t kFeedUnwritable = automation::kPermissionDenied;

// CreateRSSFile2: the feed path names the diary file itself (also through a
// link, or as another name of the same file); writing the feed would put it
// in the diary's place.
inline constexpr int32_t kFeedIsTheDiary = automation::kInvalidArgument;

// CreateRSSFile2: the diary is not well-formed or has no root after its
// declaration, or a listed entry's subject, date or MailID element holds no
// text.
inline constexpr int32_t kDiaryMalformed = automation::kUnexpected;

}  // namespace quillpostdll::errors
