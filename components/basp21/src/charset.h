// Turning the bytes of a mail into UTF-8 text, the way Japanese mail is
// really written: Shift_JIS as code page 932, ISO-2022-JP with the NEC and
// IBM characters of its Windows superset, EUC-JP with the same extensions,
// and unlabelled 8-bit text guessed between UTF-8, CP932 and EUC-JP.
// Every function here gives valid UTF-8, with U+FFFD for what cannot be read.
#pragma once

#include <string>
#include <string_view>

namespace basp21 {

// Decodes `bytes` labelled with `charset` (a MIME charset name, any case;
// empty or "us-ascii" means unlabelled). An unknown label is treated as
// unlabelled.
std::string ToUtf8(std::string_view bytes, std::string_view charset);

// Unlabelled text: ISO-2022-JP when it holds its escapes, UTF-8 when it is
// valid UTF-8, else CP932 or EUC-JP, whichever reads cleanly.
std::string GuessToUtf8(std::string_view bytes);

// ISO-2022-JP with the machine-dependent rows that phones and Windows put
// inside it (row 13 circled numbers, rows 89-92 IBM kanji such as 髙).
std::string Iso2022JpToUtf8(std::string_view bytes);

// Valid UTF-8 with every broken sequence replaced by U+FFFD.
std::string RepairUtf8(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);

}  // namespace basp21
