// Header fields as mail really carries them: the header block split into
// fields in the order of the mail, values unfolded, encoded words decoded
// leniently (split multi-byte sequences, folds inside a word), raw 8-bit
// text guessed, and parameters with RFC 2231 and encoded-word values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace basp21 {

struct HeaderField {
  std::string name;  // as in the mail, without the colon and trailing blanks
  std::string raw;   // the bytes after the colon, folds included
};

struct HeaderBlock {
  std::vector<HeaderField> fields;  // in the order of the mail
  size_t bodyStart = 0;             // offset of the body's first byte
  bool tooManyFields = false;       // more than the limit; the rest is not read
  // The text ended, or cut a line off, before the header's end was certain:
  // in a longer text the header might go on.
  bool reachedEnd = false;
};

// The header block at the top of `mail`, read as a forgiving mail reader
// does: a first field indented by a broken mailer still counts; a line that
// is no field (no colon, a name with blanks), with the lines folded below
// it, is skipped as damage when a field follows it and the header goes on
// to its blank line; otherwise the body begins there, as from mailers that
// leave out the blank line, so that no line of the writer's text is lost.
// One pass over the block.
HeaderBlock ReadHeaderBlock(std::string_view mail, size_t maxFields);

// Old mailers end lines with a lone CR. In a mail whose first line ends so,
// every lone CR becomes an LF, and the mail is read like any other; a run
// of CRs before an LF stays one line end. A mail whose first line ends in
// LF or CRLF is left as it is, so that a stray CR in it changes nothing.
void UseLineFeeds(std::string* mail);

// Removes the line breaks of folded lines and the blanks at both ends.
std::string Unfold(std::string_view raw);

// The value as text: unfolded, encoded words decoded, 8-bit text guessed,
// control characters removed. In an address field a decoded display name
// that holds address characters is quoted, so that a name cannot pose as
// an address.
std::string DecodeHeaderValue(std::string_view raw, bool addressField = false);

bool IsAddressField(std::string_view name);

// A parameter of a Content-Type or Content-Disposition value (raw, as in
// the mail), decoded to text; nullopt when it is absent.
std::optional<std::string> HeaderParameter(std::string_view raw, std::string_view name);

// Removes control characters (tabs become blanks) from valid UTF-8 text.
std::string RemoveControls(std::string_view text);

}  // namespace basp21
