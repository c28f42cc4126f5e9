// The batch journal: a small file beside the received mail files that says
// what one batch has turned into what, written before the diary file is
// saved and removed once the batch's mail files are gone. A pass that finds
// it finishes or undoes the batch it describes (see recovery.h), so a crash
// at any moment leaves each mail recorded once or still waiting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diary/identity.h"

namespace intake {

using diary::FileIdentity;
using diary::IdentityOf;

struct JournalMail {
  std::string file;       // the mail file, as the batch named it
  bool accepted = false;  // it became an entry
  int32_t mailId = 0;     // the entry's MailID when accepted
  FileIdentity content;   // the mail file's size and checksum
  bool operator==(const JournalMail&) const = default;
};

// An attachment to be moved into the published folder once the diary that
// names it has been saved.
struct JournalMove {
  size_t mail = 0;  // index into Journal::mails
  std::string source;
  std::string target;
  bool operator==(const JournalMove&) const = default;
};

struct Journal {
  std::string diary;                   // the diary file the batch writes
  std::optional<FileIdentity> before;  // the diary before; none when it did not exist
  FileIdentity after;                  // the diary as the batch saves it
  int32_t counterAfter = 0;            // the counter once the batch is done
  std::vector<JournalMail> mails;
  std::vector<JournalMove> moves;
  bool operator==(const Journal&) const = default;
};

// The journal's place in the mail folder. The name starts with a dot, so it
// is never taken for a received mail.
std::filesystem::path JournalPath(const std::filesystem::path& mailFolder);
inline constexpr const char* kJournalName = ".quillpost3-batch";

// A field of a line record: "%", tab, CR and LF written as %XX.
std::string EscapeField(std::string_view text);
// Raises automation::Error for a bad escape.
std::string UnescapeField(std::string_view text);

std::string FormatJournal(const Journal& journal);
// Raises automation::Error when the text is not a whole journal.
Journal ParseJournal(const std::string& text);

// Written through filesystem::WriteFileAtomically: the journal is there whole
// or not at all.
void WriteJournal(const std::filesystem::path& file, const Journal& journal);
// nullopt when there is no journal; raises when it cannot be read.
std::optional<Journal> ReadJournal(const std::filesystem::path& file);
void RemoveJournal(const std::filesystem::path& file);

}  // namespace intake
