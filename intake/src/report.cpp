#include "report.h"

#include <ctime>

#include "pass.h"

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

std::string OneLine(std::string_view text, size_t maxBytes) {
  std::string out;
  for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  if (out.size() <= maxBytes) return out;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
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

std::string PassReport::PassLine(const std::string& startedAt) const {
  std::string line = "pass " + startedAt + ": received " + std::to_string(fromServer_) +
                     " from the server, handled " + std::to_string(handled_);
  if (waiting_) line += " (" + std::to_string(waiting_) + " waiting from before)";
  line += ", recorded " + std::to_string(recorded_);
  if (recorded_ == 1)
    line += " (MailID " + std::to_string(lowestId_) + ")";
  else if (recorded_ > 1)
    line += " (MailID " + std::to_string(lowestId_) + "-" + std::to_string(highestId_) + ")";
  line += ", rejected " + std::to_string(rejected_) + ", failed " + std::to_string(failed_);
  if (duplicates_) line += ", not recorded again " + std::to_string(duplicates_);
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
  add(rejected_, " 通を拒否");
  add(failed_, " 通を失敗");
  add(duplicates_, " 通は記録済みの重複");
  return summary;
}

}  // namespace intake
