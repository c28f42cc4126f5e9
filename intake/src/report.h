// What a pass tells: one line on standard error (the journal) for each
// thing that happened to a mail other than its recording (rejected, failed,
// a copy not recorded again, a foreign file left alone), and one line per
// pass, always, with the counts; and what Label16 shows. Lines never hold a
// password or a mail's body; a subject is shown on one line and cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automation/variant.h"

namespace intake {

// Writes a pass's message to standard error: one line of the journal, with
// the program's name.
void ReportOnStandardError(const std::string& text);

// Texts the pass shows in Label16 (and on standard error). The receive's
// own come from the mail component (basp21::kNoNewMailText).
inline constexpr std::string_view kBusyText =
    "別の Quillpost3 が受信処理中のため、今回の受信は見送りました";
inline constexpr std::string_view kStoppedText =
    "終了の指示を受けたため、書き込み中の分で受信を止めました";
std::string PassFailureText(const std::string& why);
std::string SettingFaultText(const std::string& why);
std::string FailedMailsText(int count, const std::filesystem::path& failedFolder);

// The time in Japan (UTC+9), where the diary's readers and the rest of the
// system's times live, whatever this machine's zone: as a date for
// DateDecode, and as "yyyy/mm/dd hh:mm:ss".
automation::Date JapanNow();
std::string JapanTimeText();
// "yyyy/mm/dd hh:mm", the given number of minutes from now.
std::string JapanMinuteText(int32_t minutesFromNow);

// A text from a mail made fit for one line: controls, line separators and
// invisible format characters as spaces, a byte that is no UTF-8 as U+FFFD;
// at most `maxBytes` bytes of that (never cutting a character), "..." after
// a text cut short.
std::string OneLine(std::string_view text, size_t maxBytes = 120);

class PassReport {
 public:
  // Mail files the server gave in this pass.
  void ReceivedFromServer(int count) { fromServer_ += count; }
  // A mail file read for conversion.
  void Handled() { ++handled_; }
  // Of those, how many an earlier pass (or run) received and left waiting.
  void WaitedFromBefore(int count) { waiting_ += count; }
  void Recorded(int32_t mailId);
  // Entries of a batch that a crash cut short, which the diary holds and
  // this pass finished.
  void Recovered(const std::vector<int32_t>& mailIds);
  void Rejected(const std::string& file, const std::string& sender, const std::string& subject,
                const std::string& why);
  void Failed(const std::string& file, const std::string& reason,
              const std::filesystem::path& nowAt);
  void Duplicate(const std::string& file);
  // A recorded mail whose entry left out the header fields of these names:
  // no element of the diary can be named so. Nothing for no names.
  void LeftOut(const std::string& file, int32_t mailId, const std::vector<std::string>& names);
  // A recorded mail that the check of its sender has a word about: what
  // authenticated it, that the provider did not, that a person vouched for
  // it. Nothing for no note.
  void Noted(const std::string& file, int32_t mailId, const std::string& note);
  void LeftAlone(const std::filesystem::path& folder, const std::vector<std::string>& names);
  void FeedRebuilt() { feedRebuilt_ = true; }

  int handled() const { return handled_; }
  int failed() const { return failed_; }
  int recorded() const { return recorded_; }
  // "pass 2026/12/20 09:41:00: received 7 from the server, handled 8 (1
  // waiting from before), recorded 6 (MailID 42-47), rejected 1, failed 1,
  // finished an interrupted batch that recorded 2 (MailID 40-41), feed
  // rebuilt"
  std::string PassLine(const std::string& startedAt) const;
  // What the pass did to mails, for the window: "2 通を記録、1 通を拒否";
  // empty when no mail came to anything.
  std::string Summary() const;

 private:
  int fromServer_ = 0, handled_ = 0, waiting_ = 0;
  int recorded_ = 0, rejected_ = 0, failed_ = 0, duplicates_ = 0;
  int32_t lowestId_ = 0, highestId_ = 0;
  std::vector<int32_t> recovered_;
  bool feedRebuilt_ = false;
};

}  // namespace intake
