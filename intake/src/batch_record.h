// The batch record: a small file beside the received mail files
// (state_files.h names it) that says what one batch has turned into what,
// written before the diary file is saved and removed once the batch's mail
// files are gone. A pass that finds it finishes or undoes the batch it
// describes (batch_end.h), so a crash at any moment leaves each mail
// recorded once or still waiting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diary/identity.h"

namespace intake {

using diary::FileIdentity;
using diary::IdentityOf;

// A mail of the batch, and what became of it.
struct BatchMail {
  std::string file;       // the mail file, as the batch named it
  bool accepted = false;  // it became an entry
  int32_t mailId = 0;     // the entry's MailID when accepted
  FileIdentity content;   // the mail file's size and checksum
  bool operator==(const BatchMail&) const = default;
};

// An attachment to be moved into the published folder once the diary that
// names it has been saved.
struct BatchMove {
  size_t mail = 0;  // index into BatchRecord::mails
  std::string source;
  std::string target;
  bool operator==(const BatchMove&) const = default;
};

struct BatchRecord {
  std::string diary;  // the diary file the batch writes
  // The diary before (none when it did not exist) and as the batch saves
  // it, each by its size and the checksum of its end (diary::EndIdentityOf,
  // where the batch's entries go). A record of an older program holds the
  // whole file's checksum: for a diary larger than the end it matches
  // neither, and the diary is searched for each entry.
  std::optional<FileIdentity> before;
  FileIdentity after;
  int32_t counterAfter = 0;  // the counter once the batch is done
  std::vector<BatchMail> mails;
  std::vector<BatchMove> moves;
  bool operator==(const BatchRecord&) const = default;
};

std::string FormatBatchRecord(const BatchRecord& record);
// Raises automation::Error when the text is not a whole record.
BatchRecord ParseBatchRecord(const std::string& text);

// Written through filesystem::WriteFileAtomically: the record is there whole
// or not at all.
void WriteBatchRecord(const std::filesystem::path& file, const BatchRecord& record);
// nullopt when there is no record; raises when it cannot be read.
std::optional<BatchRecord> ReadBatchRecord(const std::filesystem::path& file);
void RemoveBatchRecord(const std::filesystem::path& file);

}  // namespace intake
