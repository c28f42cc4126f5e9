// The feed writer's two halves: reading the newest entries of a diary
// without building a document of the whole file, and writing the feed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace quillpostdll::feed {

// What one entry of the diary gives the feed: each value is set when the
// entry holds the element (the later of two wins), trimmed of spaces. An
// entry whose recognised element has no text fails the call when it is
// listed; `failure` says why.
struct EntryFields {
  std::optional<std::string> subject, date, mailId;
  std::optional<std::string> failure;
};

struct DiaryEntries {
  int64_t count = 0;               // entries in the diary
  std::deque<EntryFields> newest;  // the last `keep` of them, oldest first
};

// Reads the diary at `path` as a stream and hands each entry to `each`, in
// order. The entries are the child nodes of the document's second node (the
// first is the XML declaration), as the document object model shows them
// after a load: white space between nodes is not a node. `prefix` is the
// header prefix; names are compared in upper case. Gives the number of
// entries. Raises automation::Error when the file cannot be read or is not
// well-formed, or has no second node.
int64_t ReadEntries(const std::string& path, const std::string& prefix,
                    const std::function<void(EntryFields&&)>& each);

// The same, keeping the last `keep` entries (0: all of them). With `keep`
// >= 1 a diary in the plain shape this program writes is read the quick way
// (diary_scan.h): only the kept entries are parsed; the result is the same.
DiaryEntries ReadNewestEntries(const std::string& path, const std::string& prefix, size_t keep);

// The quick way alone: nothing when the diary is not in the plain shape
// (or cannot be opened); the full parse alone gives the answer then.
std::optional<DiaryEntries> ReadPlainDiary(const std::string& path, const std::string& prefix,
                                           size_t keep);

// For the tests that hold the quick way against the full parse: while on,
// every diary is read by the full parse.
void ForceFullParse(bool on);

// The texts of one call.
struct FeedText {
  std::string title;
  std::string link;
};

// The feed's text (UTF-8), one listed entry at a time, with the carry-over
// of subject, date and mail ID from entry to entry. Add raises for an entry
// whose date has no year and month, or whose `failure` is set;
// `firstIndex` is the diary index of the first listed entry, for messages.
class FeedWriter {
 public:
  FeedWriter(FeedText text, int64_t firstIndex) : text_(std::move(text)), index_(firstIndex) {}
  void Add(const EntryFields& entry);
  std::string Finish();

 private:
  FeedText text_;
  int64_t index_;
  std::string subject_, date_, mailId_;
  std::string seq_, items_;
};

// All listed entries at once.
std::string BuildFeed(const FeedText& text, const std::deque<EntryFields>& listed,
                      int64_t firstIndex);

// Where the list starts: the index of the first of the newest n + 1 entries
// when 1 <= n <= last, else 0.
int64_t FirstListed(std::optional<int32_t> n, int64_t count);

}  // namespace quillpostdll::feed
