// The feed writer: the feed's text from the listed entries of a diary,
// which the diary's stream reader (diary/reader.h) hands over.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "diary/reader.h"

namespace quillpostdll::feed {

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
  void Add(const diary::Entry& entry);
  std::string Finish();

 private:
  FeedText text_;
  int64_t index_;
  std::string subject_, date_, mailId_;
  std::string seq_, items_;
};

// All listed entries at once.
std::string BuildFeed(const FeedText& text, const std::deque<diary::Entry>& listed,
                      int64_t firstIndex);

// Where the list starts: the index of the first of the newest n + 1 entries
// when 1 <= n <= last, else 0.
int64_t FirstListed(std::optional<int32_t> n, int64_t count);

}  // namespace quillpostdll::feed
