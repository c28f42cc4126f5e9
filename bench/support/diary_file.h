// Generated diaries for the benchmarks: the file as the program saves it
// (Shift_JIS, declaration, xmldocument root), written a megabyte at a time
// so that a 100,000-entry diary never sits in memory whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace bench {

// Writes a diary of `entries` entries; `appendEntry(text, i)` appends the
// i-th MailMessage element, in UTF-8, to text.
void WriteDiaryFile(const std::filesystem::path& path, int entries,
                    const std::function<void(std::string& text, int i)>& appendEntry);

}  // namespace bench
