// The month index: for one state of a diary, the months its entries fall
// in, how many entries each holds, and where in the file they stand, so
// that the display page reads the bytes of the month it shows and no
// others. The intake writes it at each save of the diary, beside its other
// state; it names the file it describes by its stamp (identity.h), and a
// reader trusts it only while the diary still has that stamp. It is only
// ever a shortcut: an index that is missing, damaged, or made for another
// state of the file or another header prefix is not used, and the page
// reads the whole diary as it would without one.
//
// It is made only for a diary in the plain shape the quick scan vouches
// for (scan.h), with the months that scan reads from the entries' dates:
// a month read through the index is the one the quick month view gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diary/identity.h"
#include "diary/reader.h"

namespace diary {

// The file's name in the folder of the program's state.
inline constexpr std::string_view kMonthIndexName = "Quillpost3.month-index";

// Bytes [begin, end) of the diary: one or more whole entries one after the
// other.
struct ByteRange {
  int64_t begin = 0, end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct MonthEntries {
  int64_t count = 0;
  // In file order, neither touching nor overlapping: the months of a diary
  // interleave where mails arrive late.
  std::vector<ByteRange> ranges;
  bool operator==(const MonthEntries&) const = default;
};

struct MonthIndex {
  FileStamp stamp;         // the state of the diary it describes
  std::string prefix;      // the header prefix the dates were read with
  bool cp932 = true;       // the entries' bytes are code page 932, else UTF-8
  int64_t count = 0;       // every entry of the diary, with a month or without
  int64_t entriesEnd = 0;  // behind the last entry; 0 for none
  std::map<YearMonth, MonthEntries> months;
  bool operator==(const MonthIndex&) const = default;
};

// The index of a whole diary's bytes (the stamp left for the caller);
// nothing when the quick scan does not vouch for them.
std::optional<MonthIndex> IndexDiaryText(std::string_view text, const std::string& prefix);

// The index of the diary file as it is now, its stamp with it (taken of the
// file it scanned, before and after); nothing when the quick scan does not
// vouch for it, or it changed meanwhile.
std::optional<MonthIndex> IndexDiaryFile(const std::filesystem::path& diary,
                                         const std::string& prefix);

// The index of a diary that is `old`'s with `appended`, one or more whole
// entries, put in at `offset` behind all of its entries (the stamp left for
// the caller); nothing when the quick scan does not vouch for them.
std::optional<MonthIndex> ExtendMonthIndex(const MonthIndex& old, uint64_t offset,
                                           std::string_view appended);

// The file's text, and back: nothing for a text that is not one, is cut
// or damaged (it ends with the checksum of what comes before), or whose
// ranges do not stand in order inside the file.
std::string FormatMonthIndex(const MonthIndex& index);
std::optional<MonthIndex> ParseMonthIndex(std::string_view text);

// The index in `file`; nothing when there is none or it is not one.
std::optional<MonthIndex> ReadMonthIndex(const std::filesystem::path& file);

// Writes the index in one step (filesystem::WriteFileAtomically); without
// one, or when it cannot be written, the old file goes instead, so that no
// stale index stays behind. True when it was written. It never raises: the
// diary is saved whatever becomes of its index.
bool WriteMonthIndex(const std::filesystem::path& file, const std::optional<MonthIndex>& index);

}  // namespace diary
