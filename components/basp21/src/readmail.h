// ReadMail: one mail file as the list of "name:value" items the importer
// reads: every header field in the order of the mail, one "body" item, then
// one "file" item per unpacked attachment or inline picture.
//
// Only this component makes body and file items: a header field named
// Body or File (any case) is listed as "X-Header-Body" / "X-Header-File".
// A forwarded mail (message/rfc822) is not handed out as a file: its
// pictures and other attachments become file items of the mail, and its
// text is added to the body as a paragraph of its own; its header fields
// (other people's addresses) are not listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace basp21 {

// Bounds that keep a hostile mail from exhausting the machine, generous
// enough for any mail a person sends. A mail past one of them is not read
// at all: ReadMail raises an error that names the bound, and nothing of
// the mail is left in the attachment folder.
struct ReadLimits {
  size_t maxMailBytes = 100u << 20;   // the mail file
  size_t maxHeaderBytes = 32u << 20;  // one header block
  size_t maxHeaderFields = 10000;     // fields of one header block
  int maxDepth = 500;                 // multiparts and forwarded mails inside one another
  int maxParts = 1000;                // parts, those of forwarded mails included
  // Forwarded mails inside forwarded mails: each level is read once more.
  int maxForwardDepth = 16;
  // What ReadHeaderItems reads at most of a mail file: its header must end
  // within it.
  size_t maxHeaderPeekBytes = 1u << 20;
};

// The items of the mail at `mail`, unpacking into `attachFolder`; nullopt
// (with *why) when the file cannot be read as a mail at all. Raises
// automation::Error when the folder is missing, a file cannot be written,
// or the mail is past one of the limits.
std::optional<std::vector<std::string>> ReadMailItems(const std::filesystem::path& mail,
                                                      const std::filesystem::path& attachFolder,
                                                      const ReadLimits& limits, std::string* why);

// The items ReadMailItems lists before its body item (the header fields of
// the mail itself, decoded the same way, and the one Date item), read from
// at most limits.maxHeaderPeekBytes at the file's beginning, so that a mail
// can be judged by its sender whatever its size. Nothing is unpacked, and
// no forwarded mail or part is looked at. nullopt (with *why) when the file
// cannot be read, holds no mail header, or its header is longer than that
// prefix or past the header limits.
std::optional<std::vector<std::string>> ReadHeaderItems(const std::filesystem::path& mail,
                                                        const ReadLimits& limits, std::string* why);

// The values of the mail's own header fields named `name` (without letter
// case), in the order of the header, from the same bounded reading of the
// header as ReadHeaderItems: unfolded (line breaks removed, blanks at both
// ends dropped) and otherwise as the mail writes them. Encoded words are
// not decoded: a field that other software wrote and reads by its own
// grammar (Authentication-Results) could otherwise be made to say what an
// encoded word inside it spells. Broken UTF-8 is replaced by U+FFFD, as in
// every text the component gives. nullopt (with *why) as ReadHeaderItems.
std::optional<std::vector<std::string>> ReadHeaderFieldValues(const std::filesystem::path& mail,
                                                              const std::string& name,
                                                              const ReadLimits& limits,
                                                              std::string* why);

// "yyyy/mm/dd hh:mm:ss" in Japan time (UTC+09:00) for a date as mail
// headers write it; nullopt when it cannot be read.
std::optional<std::string> MailDateInJapanTime(const std::string& text);
std::string JapanTimeNow();

}  // namespace basp21
