// Code page 932 tables and the libxml2 encoding handler built on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xml::codec {

// Appends the code page 932 bytes of one code point; false when it has none
// that reads back as the same character.
bool AppendCp932(std::string& out, char32_t cp);
// The same for strict Shift_JIS readers: false also for a character whose
// code strict Shift_JIS reads as nothing or as another character.
bool AppendStrictShiftJis(std::string& out, char32_t cp);

// Decodes one UTF-8 sequence at `s[i]`; gives the code point and advances
// `i`, or gives U+FFFD-worthy failure (-1) and advances past the bad bytes.
int32_t NextUtf8(std::string_view s, size_t& i);

void AppendUtf8(std::string& out, char32_t cp);

// Registers the code page 932 handler with libxml2 for every Shift_JIS
// name, so that parsing (DOM and streaming) reads files as Windows does.
void RegisterShiftJisHandler();

}  // namespace xml::codec
