// The month index of a diary: its file read back as written, and never
// more than a shortcut. The input is taken both ways: as the text of an
// index, and as a diary whose index is made, carried over its last entry,
// damaged and read through.
#include <string>
#include <vector>

#include "automation/error.h"
#include "checks_impl.h"
#include "diary/month_index.h"
#include "diary/reader.h"
#include "scan.h"
#include "scratch.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace {

std::string MonthText(const std::optional<diary::YearMonth>& m) {
  return m ? std::to_string(m->year) + "/" + std::to_string(m->month) : "(none)";
}

// An index text that parses is one the writer gives back as the same index.
void ParsedAsWritten(std::string_view input) {
  const std::optional<diary::MonthIndex> parsed = diary::ParseMonthIndex(input);
  if (!parsed) return;
  const std::string again = diary::FormatMonthIndex(*parsed);
  if (diary::ParseMonthIndex(again) != parsed)
    Fail("an index read from " + Shown(input) + " reads otherwise once written: " + Shown(again));
}

// The month view read through the index is the full parse's, errors
// included, for the newest month and the oldest and newest listed.
void ThroughTheIndexAsFull(const std::string& diary, const std::string& index,
                           const std::string& how) {
  std::optional<diary::YearMonth> months[3];
  for (size_t i = 0; i < 3; ++i) {
    std::string indexedError, fullError;
    diary::MonthView indexed, full;
    try {
      indexed = diary::ReadMonthView(diary, "M_", months[i], {.monthIndex = index});
    } catch (const automation::Error& e) {
      indexedError = e.description();
    }
    try {
      full = diary::ReadMonthView(diary, "M_", months[i], {.fullParse = true});
    } catch (const automation::Error& e) {
      fullError = e.description();
    }
    const std::string where = how + ", month " + MonthText(months[i]) + ": ";
    if (indexedError != fullError)
      Fail(where + "read through the index it fails with " + Shown(indexedError) +
           ", the full parse with " + Shown(fullError));
    if (indexed.months != full.months || indexed.counts != full.counts)
      Fail(where + "the months or their counts differ from the full parse's");
    if (indexed.month != full.month)
      Fail(where + "it shows " + MonthText(indexed.month) + ", the full parse " +
           MonthText(full.month));
    if (indexed.entries != full.entries)
      Fail(where + "the entries differ from the full parse's (" +
           std::to_string(indexed.entries.size()) + " and " + std::to_string(full.entries.size()) +
           ")");
    if (fullError.empty() && i == 0 && !full.months.empty()) {
      months[1] = full.months.front();
      months[2] = full.months.back();
    }
    if (i == 0 && (full.months.empty() || !fullError.empty())) return;
  }
}

void IndexedDiary(std::string_view input) {
  const fs::path path = Fresh("diary.xml");
  WriteBytes(path, input);
  const std::string file = path.string(), indexFile = Fresh("month-index").string();
  std::optional<diary::MonthIndex> fromText = diary::IndexDiaryText(input, "M_");
  const std::optional<diary::MonthIndex> fromFile = diary::IndexDiaryFile(path, "M_");
  if (fromText.has_value() != fromFile.has_value())
    Fail("the diary's bytes and its file are indexed the one way and not the other");
  if (!fromText) {
    ThroughTheIndexAsFull(file, indexFile, "without an index");
    return;
  }
  fromText->stamp = fromFile->stamp;
  if (fromText != fromFile) Fail("the diary's bytes and its file give two indexes");
  if (!diary::WriteMonthIndex(indexFile, fromFile)) Fail("the index cannot be written");
  if (diary::ReadMonthIndex(indexFile) != fromFile) Fail("the index reads back otherwise");
  ThroughTheIndexAsFull(file, indexFile, "through its index");

  // The index of the diary without its last entry, carried over that
  // entry, is the whole diary's.
  std::vector<std::pair<int64_t, int64_t>> entries;
  diary::ScanPlainEntries(input, [&](std::string_view bytes, bool, int64_t at) {
    entries.emplace_back(at, at + static_cast<int64_t>(bytes.size()));
  });
  if (!entries.empty()) {
    const auto [begin, end] = entries.back();
    std::string before(input.substr(0, begin));
    before += input.substr(end);
    const std::optional<diary::MonthIndex> old = diary::IndexDiaryText(before, "M_");
    if (old) {
      const std::optional<diary::MonthIndex> carried =
          diary::ExtendMonthIndex(*old, begin, input.substr(begin, end - begin));
      std::optional<diary::MonthIndex> whole = diary::IndexDiaryText(input, "M_");
      if (carried && carried != whole)
        Fail("the index carried over the last entry differs from the whole diary's");
    }
  }

  // One byte of the index changed: it is not used, and the view is still
  // the full parse's.
  std::string text = diary::FormatMonthIndex(*fromFile);
  text[input.size() % text.size()] ^= static_cast<char>(1 + input.size() % 255);
  WriteBytes(indexFile, text);
  if (diary::ReadMonthIndex(indexFile)) Fail("an index with a changed byte is read as one");
  ThroughTheIndexAsFull(file, indexFile, "through a damaged index");
}

void MonthIndexChecks(std::string_view input) {
  ParsedAsWritten(input);
  IndexedDiary(input);
}

}  // namespace

const Check kMonthIndex = {"month_index",
                           "the month index read back as written, made from a diary and carried "
                           "over its last entry as the whole diary gives it, and the month view "
                           "through it (also damaged) against the full parse",
                           MonthIndexChecks};

}  // namespace fuzzchecks
