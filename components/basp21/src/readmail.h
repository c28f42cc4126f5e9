// ReadMail: one mail file as the list of "name:value" items the importer
// reads: every header field in the order of the mail, one "body" item, then
// one "file" item per unpacked attachment or inline picture.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace basp21 {

// Bounds that keep a hostile mail from exhausting the machine. Past them
// the mail is still listed with what was read; the rest is not unpacked.
struct ReadLimits {
  size_t maxMailBytes = 100u << 20;  // bytes of the file that are read
  int maxDepth = 16;                 // nesting of multiparts and attached mails
  int maxParts = 256;                // leaf parts looked at
  size_t maxHeaderFields = 1000;
  // Lines beginning with "--" or "Content-Type:" handed to the MIME parser,
  // which recurses once per nested part.
  size_t maxStructureLines = 1000;
};

// The items of the mail at `mail`, unpacking into `attachFolder`; nullopt
// (with *why) when the file cannot be read as a mail at all. Raises
// automation::Error when the folder is missing or a file cannot be written.
std::optional<std::vector<std::string>> ReadMailItems(const std::filesystem::path& mail,
                                                      const std::filesystem::path& attachFolder,
                                                      const ReadLimits& limits, std::string* why);

// "yyyy/mm/dd hh:mm:ss" in Japan time (UTC+09:00) for a date as mail
// headers write it; nullopt when it cannot be read.
std::optional<std::string> MailDateInJapanTime(const std::string& text);
std::string JapanTimeNow();

}  // namespace basp21
