// What a responder that answers many requests keeps between them: a value
// read from a file, read again only when the file is no longer the one it
// was read from. The file is known by its stamp without the checksum of
// its end (device, inode, size, modification and change times): one stat
// per request.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diary/identity.h"
#include "diary/reader.h"
#include "site.h"

namespace web {

// A file's timestamps come from a clock that moves in ticks (a few
// milliseconds, a second on some file systems), so two writes within one
// tick can leave the same stamp behind. What was read from a file changed
// less than this long ago is not kept: a later write then moves the stamp.
inline constexpr std::chrono::nanoseconds kStampSettle = std::chrono::seconds(2);

// Nanoseconds since the epoch on the clock file times come from.
int64_t FileClockNow();

// Whether what was read under `stamp` may be kept at `now`: the file was
// last changed at least `settle` before.
inline bool SettledAt(const diary::FileStamp& stamp, int64_t now,
                      std::chrono::nanoseconds settle = kStampSettle) {
  return now - std::max(stamp.mtimeNs, stamp.ctimeNs) >= settle.count();
}

// The stamps of the files and folders an answer is made from, taken
// together before it is made.
struct InputStamps {
  std::vector<std::filesystem::path> files;
  std::vector<std::optional<diary::FileStamp>> stamps;
  bool operator==(const InputStamps&) const = default;

  // Stamps `file` now; an empty path stands for an input the settings
  // leave out.
  void Add(std::filesystem::path file);
  // Every input there is settled at `now` (one that is missing stays
  // missing until its name is made, which moves its stamp from nothing).
  bool SettledAt(int64_t now, std::chrono::nanoseconds settle = kStampSettle) const;
};

template <class T>
class KeptRead {
 public:
  explicit KeptRead(std::chrono::nanoseconds settle = kStampSettle) : settle_(settle) {}

  // What `read` gives for `file`: the value kept from the last call while
  // the file is unchanged, else read anew. A read that throws keeps
  // nothing. The value may be added to; what is added stays with this
  // state of the file.
  T& Get(const std::filesystem::path& file, const std::function<T()>& read) {
    // The stamp is taken before the read: a write during the read moves
    // it, and the next call reads again.
    std::optional<diary::FileStamp> stamp = diary::StatStampOf(file);
    if (value_ && trusted_ && file == file_ && stamp == stamp_) return *value_;
    const int64_t now = FileClockNow();
    value_.reset();
    value_.emplace(read());
    file_ = file;
    stamp_ = std::move(stamp);
    trusted_ = stamp_ && web::SettledAt(*stamp_, now, settle_);
    return *value_;
  }

 private:
  std::chrono::nanoseconds settle_;
  std::filesystem::path file_;
  std::optional<diary::FileStamp> stamp_;
  std::optional<T> value_;
  bool trusted_ = false;
};

// The settings of the current prefix's hive (ReadSite), kept while the hive
// is unchanged.
Site KeptSite();

// The month view of the diary (diary::ReadMonthView with `options`), kept
// for the months asked for lately while the diary is unchanged. What the
// month index gives is the same view, so the diary's own stamp decides.
diary::MonthView KeptMonthView(const std::string& diary, const std::string& prefix,
                               std::optional<diary::YearMonth> month,
                               const diary::ReadOptions& options);

}  // namespace web
