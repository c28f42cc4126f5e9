// The text rules every XML file of this system is written with: which
// characters a file can hold, how text and attribute values are escaped, and
// how the UTF-8 text of a document becomes the bytes of its declared encoding.
//
// "Shift_JIS" (and its aliases) means code page 932 as Windows has it, both
// when files are read and when they are written: the NEC and IBM extensions
// (①, ㈱, Ⅻ ...) and FULLWIDTH TILDE at 0x8160 are part of it. A character the
// target encoding lacks is written as a character reference, so nothing is
// lost or turned into "?".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xml {

// Replaces everything an XML 1.0 file cannot hold by U+FFFD: bytes that are
// not UTF-8, U+0000 and the control characters other than tab, LF and CR,
// surrogates, U+FFFE and U+FFFF. Every text that enters a document goes
// through here, so that a saved file always loads again.
std::string MendText(std::string_view utf8);

// Decodes the strict UTF-8 character at s[i] and moves i past it; -1 (and i
// past the bad bytes) for bytes that are not one.
int32_t NextUtf8(std::string_view s, size_t& i);

// Appends the text escaped for element content ("&", "<", ">", CR) or for an
// attribute value in double quotes (also '"', tab, LF, CR).
void AppendEscapedText(std::string& out, std::string_view utf8);
void AppendEscapedAttribute(std::string& out, std::string_view utf8);

// True for the names that mean code page 932 here: Shift_JIS, SJIS,
// Windows-31J, CP932 ... (no case).
bool IsShiftJisName(std::string_view encoding);

// True when every character of the UTF-8 text has a code in the encoding.
bool CanEncode(std::string_view utf8, std::string_view encoding);

// Which readers Shift_JIS bytes are for. Files of this system are read by
// Windows and written as code page 932. A feed goes out to readers of every
// make, and most of them read strict Shift_JIS (JIS X 0208 and JIS X 0201
// Roman, where 0x5C is the yen sign): for them every character that strict
// Shift_JIS lacks or reads as another character (①, 髙, ～, the backslash
// ...) is written as a character reference, so that all of them read the
// same text. The new entries of a diary are written so too. A reference can
// only stand in text and attribute values: in markup (names, comments,
// processing instructions, CDATA sections) such a character keeps its code
// page 932 bytes.
enum class ShiftJisReaders { kCodePage932, kStrict };

// The UTF-8 text of a whole document in the given encoding (empty or
// "UTF-8": unchanged). A character the encoding lacks becomes "&#NNNN;",
// which is right in text and attribute values; markup must be checked with
// CanEncode first. Raises automation::Error for an encoding this platform
// does not know.
std::string EncodeDocument(std::string_view utf8, std::string_view encoding,
                           ShiftJisReaders readers = ShiftJisReaders::kCodePage932);

// Code page 932 bytes to UTF-8; raises automation::Error on bytes that are
// not code page 932.
std::string DecodeShiftJis(std::string_view bytes);

}  // namespace xml
