#include "report.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "msgbox/journal.h"
#include "settings/text.h"

namespace intake {

namespace {

std::tm JapanTm(std::time_t fromNow = 0) {
  // Japan keeps no summer time: UTC and nine hours, on every machine.
  std::time_t t = std::time(nullptr) + fromNow + 9 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// The first few names, each on one line, and how many more there are.
std::string ShortList(const std::vector<std::string>& names, std::string_view quote = "") {
  constexpr size_t kShown = 10;
  std::string list;
  for (size_t i = 0; i < names.size() && i < kShown; ++i)
    list += (i ? ", " : "") + std::string(quote) + OneLine(names[i], 80) + std::string(quote);
  if (names.size() > kShown) list += " and " + std::to_string(names.size() - kShown) + " more";
  return list;
}

}  // namespace

std::string PassFailureText(const std::string& why) {
  return "受信処理でエラーが起きました(次の回にやり直します): " + why;
}

std::string SettingFaultText(const std::string& why) {
  return "設定が正しくないため受信しませんでした(メールはそのまま待っています): " + why;
}

std::string FailedMailsText(int count, const std::filesystem::path& failedFolder) {
  return std::to_string(count) + " 通のメールを日記に記録できませんでした。「" +
         failedFolder.string() + "」に理由と共にあります";
}

void ReportOnStandardError(const std::string& text) {
  // One event, one line: a text with line breaks (a server's answer, an
  // error's description) would read as several events in the journal, and
  // a mail's words may hold what a terminal obeys.
  msgbox::WriteJournalLine(settings::kProgramName, OneLine(text, std::string::npos));
}

automation::Date JapanNow() {
  const std::tm tm = JapanTm();
  return automation::Date::FromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec);
}

std::string JapanTimeText() {
  const std::tm tm = JapanTm();
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}

std::string JapanMinuteText(int32_t minutesFromNow) {
  const std::tm tm = JapanTm(static_cast<std::time_t>(minutesFromNow) * 60);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &tm);
  return text;
}

namespace {

// What would move, hide or reorder what a reader of the journal sees:
// controls (C0, DEL, and C1, which some terminals obey as escapes), line and
// paragraph separators, and the invisible format characters (bidirectional
// overrides and isolates, zero-width characters, the byte order mark, tags).
bool Unseen(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string OneLine(std::string_view text, size_t maxBytes) {
  // ICU counts in 32 bits; no line comes near that.
  if (text.size() > static_cast<size_t>(INT32_MAX)) text = text.substr(0, INT32_MAX);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 4);
  for (int32_t i = 0; i < length && out.size() <= maxBytes;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // a byte that is no UTF-8: U+FFFD, never the raw byte
    } else if (Unseen(c)) {
      out += ' ';
    } else {
      char utf8[U8_MAX_LENGTH];
      int32_t n = 0;
      U8_APPEND_UNSAFE(utf8, n, c);
      out.append(utf8, static_cast<size_t>(n));
    }
  }
  if (out.size() <= maxBytes) return out;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

void PassReport::Recovered(const std::vector<int32_t>& mailIds) {
  recovered_.insert(recovered_.end(), mailIds.begin(), mailIds.end());
}

void PassReport::Recorded(int32_t mailId) {
  if (recorded_ == 0 || mailId < lowestId_) lowestId_ = mailId;
  if (recorded_ == 0 || mailId > highestId_) highestId_ = mailId;
  ++recorded_;
}

void PassReport::Rejected(const std::string& file, const std::string& sender,
                          const std::string& subject, const std::string& why) {
  ++rejected_;
  ReportOnStandardError("rejected " + std::filesystem::path(file).filename().string() + " from " +
                        (sender.empty() ? "(no address)" : OneLine(sender)) + ", subject \"" +
                        OneLine(subject) + "\": " + why);
}

void PassReport::Failed(const std::string& file, const std::string& reason,
                        const std::filesystem::path& nowAt) {
  ++failed_;
  ReportOnStandardError("failed " + std::filesystem::path(file).filename().string() + ": " +
                        OneLine(reason, 300) + "; the mail is now " + nowAt.string());
}

void PassReport::Duplicate(const std::string& file) {
  ++duplicates_;
  ReportOnStandardError("not recorded again: " + std::filesystem::path(file).filename().string() +
                        " is a copy of a mail recorded before");
}

void PassReport::LeftAlone(const std::filesystem::path& folder,
                           const std::vector<std::string>& names) {
  if (names.empty()) return;
  // One line per pass, however many: a folder that people share may hold
  // a great many files.
  ReportOnStandardError("left alone in " + folder.string() +
                        " (not mail this program received): " + ShortList(names));
}

void PassReport::LeftOut(const std::string& file, int32_t mailId,
                         const std::vector<std::string>& names) {
  if (names.empty()) return;
  // One line per mail: a hostile mail may bring thousands of such fields.
  ReportOnStandardError("recorded " + std::filesystem::path(file).filename().string() +
                        " as MailID " + std::to_string(mailId) + " without its header fields " +
                        ShortList(names, "\"") + ": no element of the diary can be named so");
}

void PassReport::Noted(const std::string& file, int32_t mailId, const std::string& note) {
  if (note.empty()) return;
  ReportOnStandardError("recorded " + std::filesystem::path(file).filename().string() +
                        " as MailID " + std::to_string(mailId) + ": " + OneLine(note, 300));
}

namespace {

// " (MailID 42)", " (MailID 42-47)", or nothing for no entry.
std::string MailIds(int count, int32_t lowest, int32_t highest) {
  if (count == 0) return {};
  if (count == 1) return " (MailID " + std::to_string(lowest) + ")";
  return " (MailID " + std::to_string(lowest) + "-" + std::to_string(highest) + ")";
}

}  // namespace

std::string PassReport::PassLine(const std::string& startedAt) const {
  std::string line = "pass " + startedAt + ": received " + std::to_string(fromServer_) +
                     " from the server, handled " + std::to_string(handled_);
  if (waiting_) line += " (" + std::to_string(waiting_) + " waiting from before)";
  line += ", recorded " + std::to_string(recorded_) + MailIds(recorded_, lowestId_, highestId_);
  line += ", rejected " + std::to_string(rejected_) + ", failed " + std::to_string(failed_);
  if (duplicates_) line += ", not recorded again " + std::to_string(duplicates_);
  if (!recovered_.empty()) {
    const auto [low, high] = std::minmax_element(recovered_.begin(), recovered_.end());
    const int count = static_cast<int>(recovered_.size());
    line += ", finished an interrupted batch that recorded " + std::to_string(count) +
            MailIds(count, *low, *high);
  }
  if (feedRebuilt_) line += ", feed rebuilt";
  return line;
}

std::string PassReport::Summary() const {
  std::string summary;
  auto add = [&](int count, std::string_view what) {
    if (count == 0) return;
    summary += (summary.empty() ? "" : "、") + std::to_string(count) + std::string(what);
  };
  add(recorded_, " 通を記録");
  add(static_cast<int>(recovered_.size()), " 通を記録(中断した回の分)");
  add(rejected_, " 通を拒否");
  add(failed_, " 通を失敗");
  add(duplicates_, " 通は記録済みの重複");
  return summary;
}

}  // namespace intake
