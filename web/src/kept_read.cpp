#include "kept_read.h"

#include <time.h>

#include <mutex>

#include "hive/hive.h"

namespace web {

std::optional<diary::FileStamp> StatStamp(const std::filesystem::path& file) {
  return diary::StampOf(file, 0);
}

int64_t FileClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Site KeptSite() {
  static std::mutex guard;
  static KeptRead<Site> kept;
  const std::lock_guard lock(guard);
  return kept.Get(hive::Hive::DefaultFile(), ReadSite);
}

}  // namespace web
