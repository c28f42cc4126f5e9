// The diary file as one batch of the intake sees it (diary/append.h), with
// the record of the program's own last save, kept in the prefix folder, that
// lets the next batch append to the file's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "automation/object.h"
#include "diary/append.h"
#include "diary/identity.h"
#include "diary/month_index.h"

namespace intake {

using diary::FileIdentity;
using diary::HighestNumberIn;
using diary::HoldsMailId;
using diary::IdentityOf;

// What was recorded after the last save: the saved file's stamp, taken
// after the rename. A record of the older kind holds the size and checksum
// of the whole file instead, which the next batch reads it whole for.
struct DiaryState {
  std::string diary;           // the diary path it belongs to
  FileIdentity identity;       // the older kind: size and checksum of the saved file
  int32_t highestNumber = -1;  // the highest MailID or attachment number in it
  std::optional<diary::FileStamp> stamp;
  bool operator==(const DiaryState&) const = default;
};

// With a stamp the record is of the newer kind, and `identity` is not
// written; without one, of the older.
std::string FormatDiaryState(const DiaryState& state);
std::optional<DiaryState> ParseDiaryState(const std::string& text);  // nullopt if not one

class DiaryStore : public diary::Batch {
 public:
  // `doc` is a new "Microsoft.XMLDom" document with async false;
  // `stateFile` holds the DiaryState. The month index (diary/month_index.h)
  // is kept in `monthIndexFile`, its months read with the header prefix.
  DiaryStore(automation::ObjectPtr doc, std::filesystem::path diary,
             std::filesystem::path stateFile, std::filesystem::path monthIndexFile = {},
             std::string headerPrefix = {});

  // Loads the diary (or the template when there is none), appending to its
  // bytes when the state file says it is our own last save. Raises a clear
  // error for a diary that cannot be parsed: it is never overwritten; and
  // PassStop for one that this account may not write, or whose owner may
  // not (Save checks that again).
  void Open(automation::Object& fso);

  // Saves the rendered bytes in one step and records the state, then the
  // month index. Raises on failure, leaving the old file; on the fast path
  // also when another writer changed the file since Open, whose change is
  // then kept.
  void Save(int32_t highestNumberOfBatch);

 private:
  std::optional<diary::MonthIndex> TrustedMonthIndex();
  void WriteMonthIndex(std::optional<diary::MonthIndex> before);
  std::filesystem::path stateFile_;
  std::filesystem::path monthIndexFile_;
  std::string headerPrefix_;
};

}  // namespace intake
