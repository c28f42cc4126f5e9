/*
 * Builds the paths of the program's state files and gives their line records one reversible text
 * form. Paths in the prefix folder go through InPrefix, while the batch record sits in the mail
 * folder its caller names. EscapeField and UnescapeField are a pair: a writer escapes each field
 * before joining them with tabs, and a reader splits first and unescapes after. CleanLeftovers
 * uses the same names to find stale temporaries.
 */
#include "state_files.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "automation/error.h"
#include "diary/month_index.h"
#include "diary/reader.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "settings/text.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

// A name added here must also go into kPrefixFiles below, or CleanLeftovers passes over its
// temporaries.
constexpr std::string_view kDiaryState = "Quillpost3.diary-state";
constexpr std::string_view kFeedPending = "Quillpost3.feed-pending";
constexpr std::string_view kFeedRecord = "Quillpost3.feed-built";
constexpr std::string_view kReceivedRecord = "Quillpost3.received";
constexpr std::string_view kVouchedRecord = "Quillpost3.vouched";
constexpr std::string_view kReceivingMarker = "Quillpost3.receiving";
constexpr std::string_view kUnpackingMarker = "Quillpost3.unpacking";
constexpr std::string_view kRecentMail = "Quillpost3.recent-mail";
constexpr std::string_view kWebSizesPending = "Quillpost3.sizes-pending";
constexpr std::string_view kPassLock = "Quillpost3.pass.lock";
constexpr std::string_view kMonthIndex = diary::kMonthIndexName;  // the page reads it too
// All of them, for the clean-up.
constexpr std::array kPrefixFiles = {kDiaryState,      kFeedPending,   kFeedRecord,
                                     kReceivedRecord,  kVouchedRecord, kReceivingMarker,
                                     kUnpackingMarker, kRecentMail,    kWebSizesPending,
                                     kPassLock,        kMonthIndex};

// The folder is asked for on each call and not kept, so a failure to find it reaches the caller of
// any path function built on this.
fs::path InPrefix(std::string_view name) { return hive::Hive::PrefixFolder() / name; }

}  // namespace

fs::path DiaryStateFile() { return InPrefix(kDiaryState); }
fs::path FeedPendingFile() { return InPrefix(kFeedPending); }
fs::path FeedRecordFile() { return InPrefix(kFeedRecord); }
fs::path ReceivedRecordFile() { return InPrefix(kReceivedRecord); }
fs::path VouchedRecordFile() { return InPrefix(kVouchedRecord); }
fs::path ReceivingMarkerFile() { return InPrefix(kReceivingMarker); }
fs::path UnpackingMarkerFile() { return InPrefix(kUnpackingMarker); }
fs::path RecentMailFile() { return InPrefix(kRecentMail); }
fs::path WebSizesPendingFile() { return InPrefix(kWebSizesPending); }
fs::path PassLockFile() { return InPrefix(kPassLock); }
// The library's WriteFeed joins the same constant to the same folder, so both sides reach one
// file.
fs::path FeedCheckpointFile() { return InPrefix(diary::kCheckpointName); }
fs::path MonthIndexFile() { return InPrefix(kMonthIndex); }

fs::path BatchRecordFile(const fs::path& mailFolder) { return mailFolder / kBatchRecordName; }

// Fields are separated by tabs and records by line feeds; a path may hold
// either, so both (and the escape character itself) are written as %XX.
std::string EscapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      // Room for the percent sign, two hex digits and the closing null: a tab becomes %09, and a
      // percent sign %25, so a literal "%09" in a path comes back unchanged.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

[[noreturn]] void BadField(const std::string& why) {
  throw automation::Error(automation::kUnexpected, why, std::string(settings::kProgramName));
}

}  // namespace

std::string UnescapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" has size 2, and 0 + 2 >= 2 raises, while
    // "%41" passes.
    if (i + 2 >= s.size()) BadField("a cut escape");
    unsigned v = 0;
    auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // The end pointer matters too: for "%4G" from_chars succeeds with 4 but stops at the G.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) BadField("a bad escape");
    out += static_cast<char>(v);
    // Passes the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

void CleanLeftovers(const fs::path& mailFolder, const fs::path& diary) {
  filesystem::RemoveStaleTemporaries(BatchRecordFile(mailFolder));
  // An empty diary path skips this step only; the other files are still cleaned.
  if (!diary.empty()) filesystem::RemoveStaleTemporaries(diary);
  for (std::string_view name : kPrefixFiles) filesystem::RemoveStaleTemporaries(InPrefix(name));
}

}  // namespace intake
