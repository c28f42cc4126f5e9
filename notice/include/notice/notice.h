// The notice mail: the writer of the diary gets one mail listing each
// readers' reply (the comment file) that came since the last notice, at
// most one mail per AlertMailInterval minutes. The program's timer asks for
// it; nothing on the reader's request sends mail.
//
// What has been told is kept in "Quillpost3.notice" in the prefix folder,
// beside the hive: the highest reply Seq told (and a mark and the time of
// that reply, so that a comment file a person put in its place, which
// numbers its replies again, is told from that time on), when the last
// notice went, and, while one is under way, the range it holds ("sending
// N..M"). Each
// range has a Message-ID fixed by the record's own token and the range, and
// is sent again, as the same mail with the same Message-ID, until the
// server's answer to its end has been recorded ("sent N..M"). So a reply is
// in one notice whatever step is cut short, and the single window left is
// a kill after the server has accepted the mail and before the record says
// so: then the same mail (same Message-ID, same text) goes a second time,
// which the writer's mail store can recognise as a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace settings {
class Form;
class Store;
}  // namespace settings

namespace notice {

struct NoticeSettings {
  std::string address;       // AlertMailAddress: both From and To
  std::string server;        // AlertMailAddressSMTPServer: "host" or "host:port"
  std::string interval;      // AlertMailInterval, as loaded (minutes)
  std::string commentFile;   // SaveCommnetXMLFile
  std::string diaryFile;     // SaveXMLFile, for the entries' subjects and months
  std::string headerPrefix;  // preHeaderName
  std::string webUrl;        // WebURL, for the links to the entries
  std::string title;         // thisisTitle, in the subject

  static NoticeSettings Read(const settings::Store& store);
  // From the window's working copy, as a pass reads its settings; the
  // header prefix is the one start-up fixed for the run.
  static NoticeSettings Of(const settings::Form& form, const std::string& headerPrefix);
};

// The steps of a notice, for the tests that cut one short.
enum class Step {
  kRangeChosen,   // the replies read, nothing recorded yet
  kSendingSaved,  // "sending N..M" recorded, nothing sent
  kDataHalfSent,  // half of the mail handed to the server
  kAccepted,      // the server accepted the mail; not yet recorded
  kSentSaved,     // "sent N..M" recorded
};
using StepHook = std::function<void(Step)>;

struct Outcome {
  enum class Kind {
    kOff,         // no address, no server or no comment file: nothing to do
    kNothingNew,  // no reply since the last notice
    kNotDue,      // the interval since the last notice has not passed
    kBusy,        // another copy of the program is sending
    kSent,        // a notice went
    kFailed,      // nothing went; the replies wait for the next try
  };
  Kind kind = Kind::kOff;
  uint64_t first = 0, last = 0;  // the Seq range of the notice (kSent, kFailed)
  size_t replies = 0;            // the replies in it
  // For kSent and kFailed: the one line written on standard error.
  std::string line;
};

// The most replies one notice lists; the rest go in the next ones, so that
// a flood of replies never makes a mail that a server refuses for its size.
inline constexpr size_t kMaxRepliesPerNotice = 200;

// Sends the notice when one is due. Never raises for a fault of the
// settings, the files or the server: it tells them in the line. Once
// `cancel` is set, a mail under way is given up within about a second
// (it goes again at the next try).
Outcome SendDue(const NoticeSettings& settings, std::chrono::system_clock::time_point now,
                const StepHook& hook = {}, const std::atomic<bool>* cancel = nullptr);

}  // namespace notice
