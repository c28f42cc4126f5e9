// Inside the diary module: readers by the full parse that only the tests
// use, to hold against them what the program reads the quick way instead
// (the months with ReadMonthView, the highest number with HighestNumberIn).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diary/reader.h"

namespace diary {

// The months that hold at least one entry, oldest first.
std::vector<YearMonth> ReadMonths(const std::string& path, const std::string& prefix);

// The entries of one month, with their content, in document order. Gives
// their number.
int64_t ReadMonth(const std::string& path, const std::string& prefix, YearMonth month,
                  const EachEntry& each);

// The highest number the diary uses, as a MailID or as the number in front
// of a stored attachment's name; -1 for none.
int32_t ReadHighestNumber(const std::string& path);

}  // namespace diary
