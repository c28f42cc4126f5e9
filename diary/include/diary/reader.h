// Reading a diary's entries as a stream: the file is parsed once from start
// to end and each entry is handed over as soon as it is complete, so memory
// does not grow with the diary. Every reader sees the entries the document
// object model would show after a load: the child nodes of the document's
// second node (the first is the XML declaration), white space between nodes
// not counted. This holds for any well-formed diary, also one that another
// program (the web pages) has edited.
//
// Field names are compared upper-cased with the header prefix followed by
// SUBJECT, DATE and BODY, and with MAILID; the prefix is compared as given.
// A field's value is its first child node's value. File items are the
// elements that carry an originPath attribute.
//
// Every reader raises automation::Error (without a source: the caller adds
// its own) when the file cannot be read (automation::kPermissionDenied), is
// not well-formed or has no second node (automation::kUnexpected).
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diary {

struct FileItem {
  std::string storedName;  // the element's text: "<number>.<file name>", trimmed
  std::string originPath;  // the file name as the mail gave it
  bool operator==(const FileItem&) const = default;
};

// One entry. Subject, date and MailID are trimmed of spaces and set when the
// entry holds the element (the later of two wins). An entry whose subject,
// date or MailID element holds no value has `failure` set, saying why; that
// field is then not set, and the others are set all the same (the feed
// cannot list the entry, the display page shows it in its month).
struct Entry {
  std::optional<std::string> subject, date, mailId;
  std::optional<std::string> failure;
  // Only when read with `content`: the body as stored (not trimmed), and the
  // file items in document order.
  std::optional<std::string> body;
  std::vector<FileItem> files;
  bool operator==(const Entry&) const = default;
};

// The name of the feed's checkpoint (ReadOptions::checkpoint) in the
// folder of the program's state.
inline constexpr std::string_view kCheckpointName = "Quillpost3.feed-scan";

struct ReadOptions {
  bool content = false;    // also read bodies and file items
  bool fullParse = false;  // never the quick scan; for holding the two against each other
  // A file where ReadNewestEntries keeps how far its quick scan vouched for
  // the diary. The next reading of a diary that has only grown at its end
  // checks the bytes before that point by their checksum instead of
  // scanning them again. Empty: none. It is only ever a shortcut: a
  // missing, damaged or stale file, or one that cannot be written, changes
  // nothing but the time taken.
  std::string checkpoint;
  // The month index the intake keeps (month_index.h). ReadMonthView reads
  // only the month's bytes when it names the diary's current state and the
  // header prefix; otherwise, as without one, the whole diary. Empty: none.
  std::string monthIndex;
};

using EachEntry = std::function<void(Entry&&)>;

// Every entry, in document order. Gives the number of entries.
int64_t ReadEntries(const std::string& path, const std::string& prefix, const EachEntry& each,
                    ReadOptions options = {});

// The same, the quick way for a diary in the plain shape this program
// writes: a byte scan hands each entry over as it passes, and its subject,
// date and MailID are read from its bytes without a parse. When the scan
// gives up part way (the file is not of that shape after all), `restart`
// is called and every entry comes again from the full parse. The entries,
// their number and the errors are the full parse's.
int64_t StreamEntries(const std::string& path, const std::string& prefix, const EachEntry& each,
                      const std::function<void()>& restart, ReadOptions options = {});

struct NewestEntries {
  int64_t count = 0;         // entries in the diary
  std::deque<Entry> newest;  // the last `keep` of them, oldest first
};

// The last `keep` entries (0: all of them). A diary in the plain shape this
// program writes is read the quick way: a byte scan finds the entries, and
// only the kept ones are parsed. The result is the same as the full parse's,
// errors included.
NewestEntries ReadNewestEntries(const std::string& path, const std::string& prefix, size_t keep,
                                ReadOptions options = {});

// The year and month of a date "year/month/day time", as the display page
// is reached by them; nothing when the first two pieces are not numbers.
struct YearMonth {
  int32_t year = 0, month = 0;
  auto operator<=>(const YearMonth&) const = default;
};
std::optional<YearMonth> MonthOf(std::string_view date);

// The months that hold entries and the entries of one of them, in one
// reading, as the display page shows them: `month`, or when none is given,
// the newest month that holds entries. A diary in the plain shape is read
// the quick way: the byte scan reads every entry's date from its bytes, and
// only that month's entries are parsed. The result is the same as the full
// parse's, errors included; memory grows with the month, not the diary.
// With `options.monthIndex`, only the month's bytes are read, where the
// index may be trusted; the result is the same.
struct MonthView {
  std::vector<YearMonth> months;   // oldest first
  std::vector<int64_t> counts;     // the entries of each of them
  std::optional<YearMonth> month;  // the month read; nothing when no entry has a month
  std::vector<Entry> entries;      // its entries, with their content, in document order
  bool operator==(const MonthView&) const = default;
};
MonthView ReadMonthView(const std::string& path, const std::string& prefix,
                        std::optional<YearMonth> month, ReadOptions options = {});

// The entry whose MailID is `mailId`, with its content; the last one if
// several carry it.
std::optional<Entry> ReadMailId(const std::string& path, const std::string& prefix,
                                std::string_view mailId);

}  // namespace diary
