#include "report.h"

#include <ctime>

#include "pass.h"

namespace intake {

namespace {

std::tm JapanTm() {
  // Japan keeps no summer time: UTC and nine hours, on every machine.
  std::time_t t = std::time(nullptr) + 9 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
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
  constexpr size_t kShown = 10;
  std::string list;
  for (size_t i = 0; i < names.size() && i < kShown; ++i)
    list += (i ? ", " : "") + OneLine(names[i], 80);
  if (names.size() > kShown) list += " and " + std::to_string(names.size() - kShown) + " more";
  ReportOnStandardError("left alone in " + folder.string() +
                        " (not mail this program received): " + list);
}

std::string PassReport::PassLine(const std::string& startedAt) const {
  std::string line = "pass " + startedAt + ": received " + std::to_string(received_) +
                     ", recorded " + std::to_string(recorded_);
  if (recorded_ == 1)
    line += " (MailID " + std::to_string(lowestId_) + ")";
  else if (recorded_ > 1)
    line += " (MailID " + std::to_string(lowestId_) + "-" + std::to_string(highestId_) + ")";
  line += ", rejected " + std::to_string(rejected_) + ", failed " + std::to_string(failed_);
  if (duplicates_) line += ", not recorded again " + std::to_string(duplicates_);
  if (feedRebuilt_) line += ", feed rebuilt";
  return line;
}

}  // namespace intake
