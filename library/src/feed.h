// The feed writer: the feed's text from the listed entries of a diary,
// which the diary's stream reader (diary/reader.h) hands over.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "diary/reader.h"
#include "filesystem/fso.h"

namespace quillpostdll::feed {

// The texts of one call.
struct FeedText {
  std::string title;
  std::string link;
};

// The feed file, one listed entry at a time, with the carry-over of
// subject, date and mail ID from entry to entry. Add raises for an entry
// whose date has no year and month, or whose `failure` is set;
// `firstIndex` is the diary index of the first listed entry, for messages.
//
// The text goes out as it grows, so that memory does not grow with the
// diary: the list of links into the feed's temporary file, the items into
// a nameless side file until the list is complete. Commit puts the feed in
// place in one step; a writer dropped without Commit leaves the old feed.
class FeedWriter {
 public:
  FeedWriter(std::string path, FeedText text, int64_t firstIndex);
  ~FeedWriter();
  FeedWriter(const FeedWriter&) = delete;
  FeedWriter& operator=(const FeedWriter&) = delete;
  void Add(const diary::Entry& entry);
  // Forgets every entry added: the reader starts over.
  void Restart();
  void Commit();

 private:
  void Flush(size_t above);
  void Open();
  void Side(const std::string& bytes);
  std::string path_;
  FeedText text_;
  int64_t firstIndex_, index_;
  std::string subject_, date_, mailId_;
  std::string seq_, items_;
  bool listed_ = false, seqOpen_ = false;
  std::unique_ptr<filesystem::AtomicFileWriter> file_;
  int side_ = -1;
};

// Where the list starts: the index of the first of the newest n + 1 entries
// when 1 <= n <= last, else 0.
int64_t FirstListed(std::optional<int32_t> n, int64_t count);

}  // namespace quillpostdll::feed
