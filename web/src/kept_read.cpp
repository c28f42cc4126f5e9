/*
 * Keeps two values for the whole process, the site settings and a small map of month views, each
 * in a function-local static under its own mutex. The lock is held through the read as well, so
 * concurrent callers wait, and they get copies rather than references into the shared value.
 */
#include "kept_read.h"

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <tuple>

#include "hive/hive.h"

namespace web {

void InputStamps::Add(std::filesystem::path file) {
  // Must come before the next line, which moves `file` away.
  stamps.push_back(file.empty() ? std::nullopt : diary::StatStampOf(file));
  files.push_back(std::move(file));
}

bool InputStamps::SettledAt(int64_t now, std::chrono::nanoseconds settle) const {
  return std::all_of(stamps.begin(), stamps.end(), [&](const auto& stamp) {
    return !stamp || web::SettledAt(*stamp, now, settle);
  });
}

int64_t FileClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Site KeptSite() {
  static std::mutex guard;
  static KeptRead<Site> kept;
  const std::lock_guard lock(guard);
  return kept.Get(hive::Hive::DefaultFile(), ReadSite);
}

diary::MonthView KeptMonthView(const std::string& diary, const std::string& prefix,
                               std::optional<diary::YearMonth> month,
                               const diary::ReadOptions& options) {
  using Key = std::tuple<std::string, std::optional<diary::YearMonth>>;
  using Views = std::map<Key, diary::MonthView>;
  // A handful of months: a busy site's readers mostly ask for the newest
  // and for what the feed links to.
  constexpr size_t kMostKept = 8;
  static std::mutex guard;
  static KeptRead<Views> kept;
  const std::lock_guard lock(guard);
  // A changed or not yet settled diary gives an empty map, dropping all months together.
  Views& views = kept.Get(diary, [] { return Views{}; });
  const Key key{prefix, month};
  if (const auto found = views.find(key); found != views.end()) return found->second;
  diary::MonthView view = diary::ReadMonthView(diary, prefix, month, options);
  // With eight months kept, a ninth empties the map and is then its only entry.
  if (views.size() >= kMostKept) views.clear();
  views.emplace(key, view);
  return view;
}

}  // namespace web
