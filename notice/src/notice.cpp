#include "notice/notice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "comments/comments.h"
#include "diary/reader.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "message.h"
#include "msgbox/journal.h"
#include "settings/form.h"
#include "settings/store.h"
#include "settings/table.h"
#include "settings/text.h"
#include "smtp.h"

namespace notice {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRecordHeader = "Quillpost3 notice record 1";

// What has been told. Written whole through WriteFileAtomically, so a kill
// leaves the record before a step or after it.
struct Record {
  std::string token;      // makes the Message-IDs of this record its own
  uint64_t notified = 0;  // the highest Seq in a notice the server took
  int64_t lastSent = 0;   // when that notice went (Unix time); 0: never
  // The notice under way: its range and its Date. It goes again, the same
  // mail, until it is recorded as sent.
  struct Sending {
    uint64_t first = 0, last = 0;
    int64_t date = 0;
  };
  std::optional<Sending> sending;
  std::optional<std::pair<uint64_t, uint64_t>> sent;  // the last range sent
  // The reply `notified` names, as it was told: its mark and its time. A
  // person who mends the comment file may put another in its place (a file
  // begun anew or put back from a copy numbers its replies again); then
  // the replies from its time on are the new ones. Empty in a record of an
  // earlier version, which goes by Seq alone.
  std::string toldMark, toldTime;
};

fs::path RecordFile() { return hive::Hive::PrefixFolder() / "Quillpost3.notice"; }
fs::path LockFile() { return hive::Hive::PrefixFolder() / "Quillpost3.notice.lock"; }

std::string NewToken() {
  std::random_device random;
  std::ostringstream out;
  out << std::hex;
  for (int i = 0; i < 4; ++i) out << (random() & 0xffff'ffffu);
  return out.str();
}

// nullopt for a text that is not a whole record.
std::optional<Record> ParseRecord(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) return std::nullopt;
  Record r;
  bool haveToken = false, haveNotified = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "token") {
      haveToken = static_cast<bool>(fields >> r.token);
    } else if (key == "notified") {
      haveNotified = static_cast<bool>(fields >> r.notified);
    } else if (key == "last-sent") {
      if (!(fields >> r.lastSent)) return std::nullopt;
    } else if (key == "told") {
      // "told <mark> <time>"
      if (!(fields >> r.toldMark)) return std::nullopt;
      std::getline(fields >> std::ws, r.toldTime);
    } else if (key == "sending" || key == "sent") {
      // "sending 4..7 date 1767225600", "sent 4..7"
      std::string range, word;
      uint64_t first = 0, last = 0;
      if (!(fields >> range)) return std::nullopt;
      size_t dots = range.find("..");
      if (dots == std::string::npos) return std::nullopt;
      try {
        first = std::stoull(range.substr(0, dots));
        last = std::stoull(range.substr(dots + 2));
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (key == "sent") {
        r.sent = {first, last};
      } else {
        int64_t date = 0;
        if (!(fields >> word >> date) || word != "date") return std::nullopt;
        r.sending = Record::Sending{first, last, date};
      }
    } else if (!key.empty()) {
      return std::nullopt;
    }
  }
  if (!haveToken || !haveNotified || r.token.empty()) return std::nullopt;
  return r;
}

std::string FormatRecord(const Record& r) {
  std::string text(kRecordHeader);
  text += "\ntoken " + r.token + "\nnotified " + std::to_string(r.notified) + "\nlast-sent " +
          std::to_string(r.lastSent) + "\n";
  if (!r.toldMark.empty()) text += "told " + r.toldMark + " " + r.toldTime + "\n";
  if (r.sent)
    text += "sent " + std::to_string(r.sent->first) + ".." + std::to_string(r.sent->second) + "\n";
  if (r.sending)
    text += "sending " + std::to_string(r.sending->first) + ".." + std::to_string(r.sending->last) +
            " date " + std::to_string(r.sending->date) + "\n";
  return text;
}

// What tells one reply from another, the same in every version of the
// program: FNV-1a over its entry, time, name and text.
std::string MarkOf(const comments::Reply& r) {
  uint64_t h = 0xcbf29ce484222325u;
  for (const std::string* field : {&r.mailId, &r.time, &r.name, &r.text}) {
    for (unsigned char c : *field) h = (h ^ c) * 0x100000001b3u;
    h = (h ^ 0xff) * 0x100000001b3u;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// One line on standard error, as the passes write theirs: the name of the
// program first, and nothing that could break the line.
std::string Tell(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  msgbox::WriteJournalLine(settings::kProgramName, text);
  return text;
}

double IntervalMinutes(const std::string& text) {
  char* end = nullptr;
  double minutes = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(minutes) || minutes < 0) return 30;
  return std::min(minutes, 366.0 * 24 * 60);
}

std::string Range(uint64_t first, uint64_t last) {
  return "Seq " + std::to_string(first) + (first == last ? "" : "-" + std::to_string(last));
}

// The entry's subject and the link to its anchor, as the feed links to it:
// WebURL?Year=..&Month=..#m<MailID>.
struct EntryFacts {
  std::string subject;
  std::optional<diary::YearMonth> month;
};

std::map<std::string, EntryFacts> ReadEntryFacts(const NoticeSettings& s,
                                                 const std::set<std::string>& wanted) {
  std::map<std::string, EntryFacts> facts;
  if (s.diaryFile.empty()) return facts;
  try {
    diary::ReadEntries(s.diaryFile, s.headerPrefix, [&](diary::Entry&& e) {
      if (!e.mailId || !wanted.count(*e.mailId)) return;
      // The last entry of a MailID wins, as the display page reads it.
      EntryFacts& f = facts[*e.mailId];
      f.subject = e.subject.value_or("");
      f.month = e.date ? diary::MonthOf(*e.date) : std::nullopt;
    });
  } catch (const std::exception&) {
    // The replies are told all the same, without their entries' subjects.
  }
  return facts;
}

std::string LinkOf(const std::string& webUrl, const std::string& mailId,
                   const std::optional<diary::YearMonth>& month) {
  std::string link = webUrl;
  if (month)
    link += "?Year=" + std::to_string(month->year) + "&Month=" + std::to_string(month->month);
  return link + "#m" + mailId;
}

class NoticeLock {
 public:
  NoticeLock() {
    fd_ = ::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~NoticeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace

NoticeSettings NoticeSettings::Read(const settings::Store& store) {
  NoticeSettings s;
  s.address = store.Text(settings::Row("AlertMailAddress"));
  s.server = store.Text(settings::Row("AlertMailAddressSMTPServer"));
  s.interval = store.Text(settings::Row("AlertMailInterval"));
  s.commentFile = store.Text(settings::Row("SaveCommnetXMLFile"));
  s.diaryFile = store.Text(settings::Row("SaveXMLFile"));
  s.headerPrefix = store.Text(settings::Row("preHeaderName"));
  s.webUrl = store.Text(settings::Row("WebURL"));
  s.title = store.Text(settings::Row("thisisTitle"));
  return s;
}

NoticeSettings NoticeSettings::Of(const settings::Form& form, const std::string& headerPrefix) {
  namespace box = settings::box;
  NoticeSettings s;
  s.address = form.Text(box::AlertMailAddress);
  s.server = form.Text(box::AlertMailAddressSMTPServer);
  s.interval = form.Text(box::AlertMailInterval);
  s.commentFile = form.Text(box::SaveCommnetXMLFile);
  s.diaryFile = form.Text(box::SaveXMLFile);
  s.headerPrefix = headerPrefix;
  s.webUrl = form.Text(box::WebURL);
  s.title = form.Text(box::thisisTitle);
  return s;
}

Outcome SendDue(const NoticeSettings& s, std::chrono::system_clock::time_point now,
                const StepHook& hook, const std::atomic<bool>* cancel) {
  Outcome out;
  auto step = [&](Step st) {
    if (hook) hook(st);
  };
  auto failed = [&](const std::string& why) {
    out.kind = Outcome::Kind::kFailed;
    std::string waiting = out.replies ? "; " + std::to_string(out.replies) + " replies (" +
                                            Range(out.first, out.last) + ") wait for the next try"
                                      : "";
    out.line = Tell("notice mail not sent: " + why + waiting);
    return out;
  };
  if (s.address.empty() || s.server.empty() || s.commentFile.empty()) return out;
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  std::optional<SmtpServer> server = ParseSmtpServer(s.server);
  if (!server)
    return failed("AlertMailAddressSMTPServer \"" + s.server +
                  "\" is not \"host\" or \"host:port\"");
  if (!IsPlainAddress(s.address))
    return failed("AlertMailAddress \"" + s.address + "\" is not a plain address");

  Record record;
  try {
    NoticeLock lock;
    if (!lock.held()) {
      out.kind = Outcome::Kind::kBusy;
      return out;
    }
    const fs::path file = RecordFile();
    std::error_code ec;
    if (fs::exists(file, ec)) {
      auto parsed = ParseRecord(filesystem::ReadWholeFile(file));
      // Never replaced: what it says decides which replies are told.
      if (!parsed) return failed(file.string() + " is not a notice record; mend or remove it");
      record = *parsed;
    } else {
      record.token = NewToken();
    }

    // The notice under way goes again as it was; else the replies since
    // the last one, once the interval has passed. The interval is asked
    // first: the timer calls every minute, and the comment file may be
    // large.
    if (!record.sending && record.lastSent != 0) {
      double minutes = IntervalMinutes(s.interval);
      if (nowSeconds >= record.lastSent &&
          static_cast<double>(nowSeconds - record.lastSent) < minutes * 60) {
        out.kind = Outcome::Kind::kNotDue;
        return out;
      }
    }
    uint64_t after = record.sending ? record.sending->first - 1 : record.notified;
    uint64_t upTo = record.sending ? record.sending->last : UINT64_MAX;
    std::vector<comments::Reply> replies;
    // Beside them, for a file put in the place of the one told from: the
    // replies from the told one's time on, but for the told one itself.
    const bool byMark = !record.sending && !record.toldMark.empty();
    bool toldInPlace = false;
    std::vector<comments::Reply> sinceTold;
    try {
      comments::ForEachReply(s.commentFile, [&](comments::Reply&& r) {
        if (byMark && r.sequence == record.notified) toldInPlace = MarkOf(r) == record.toldMark;
        if (byMark && r.time >= record.toldTime && sinceTold.size() < kMaxRepliesPerNotice &&
            MarkOf(r) != record.toldMark)
          sinceTold.push_back(r);
        if (r.sequence > after && r.sequence <= upTo && replies.size() < kMaxRepliesPerNotice)
          replies.push_back(std::move(r));
      });
    } catch (const comments::Error& e) {
      return failed("the comment file " + s.commentFile + " cannot be read: " + e.what());
    }
    if (byMark && !toldInPlace) replies = std::move(sinceTold);
    if (replies.empty()) {
      if (record.sending) {
        // Its replies are gone from the file (a person removed them):
        // nothing is left to tell of that range.
        record.notified = std::max(record.notified, record.sending->last);
        record.sending.reset();
        filesystem::WriteFileAtomically(file, FormatRecord(record));
      }
      out.kind = Outcome::Kind::kNothingNew;
      return out;
    }
    if (!record.sending)
      record.sending =
          Record::Sending{replies.front().sequence, replies.back().sequence, nowSeconds};
    out.first = record.sending->first;
    out.last = record.sending->last;
    out.replies = replies.size();
    step(Step::kRangeChosen);

    std::set<std::string> wanted;
    for (const auto& r : replies) wanted.insert(r.mailId);
    auto facts = ReadEntryFacts(s, wanted);
    std::vector<ListedReply> listed;
    for (const auto& r : replies) {
      const auto it = facts.find(r.mailId);
      listed.push_back(
          {it == facts.end() ? "" : it->second.subject,
           LinkOf(s.webUrl, r.mailId, it == facts.end() ? std::nullopt : it->second.month), r.name,
           r.time, r.text});
    }
    MailText mail;
    mail.from = mail.to = s.address;
    mail.subject = NoticeSubject(s.title, listed.size());
    // Fixed by the record and the range: the same notice sent again is
    // recognisably the same mail.
    mail.messageId = "<notice." + std::to_string(out.first) + "-" + std::to_string(out.last) + "." +
                     record.token + "@" + s.address.substr(s.address.rfind('@') + 1) + ">";
    mail.date = record.sending->date;
    mail.body = NoticeBody(listed);
    const std::string message = ComposeMail(mail);

    filesystem::WriteFileAtomically(file, FormatRecord(record));
    step(Step::kSendingSaved);
    bool halfTold = false;
    SmtpResult sent = SendMail(
        *server, s.address, s.address, message,
        [&](size_t handed) {
          if (!halfTold && handed * 2 >= message.size()) {
            halfTold = true;
            step(Step::kDataHalfSent);
          }
        },
        cancel);
    // Not sent: the range stays under way and goes as it is next time.
    if (!sent.accepted) return failed(sent.error);
    step(Step::kAccepted);
    // The range sent is above the last one told, or, in a file put in the
    // place of the one told from, the replies since.
    record.notified = out.last;
    record.toldMark = MarkOf(replies.back());
    record.toldTime = replies.back().time;
    // One line of the record, whatever another program wrote in the file.
    for (char& c : record.toldTime)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    record.lastSent = nowSeconds;
    record.sent = {out.first, out.last};
    record.sending.reset();
    try {
      filesystem::WriteFileAtomically(file, FormatRecord(record));
    } catch (const std::exception& e) {
      // The mail went; only the record is behind, and the range goes again,
      // as the same mail, once the record can be written.
      return failed("the mail went, but " + file.string() + " cannot be written (" + e.what() +
                    "): the same notice goes again");
    }
    step(Step::kSentSaved);
    out.kind = Outcome::Kind::kSent;
    out.line = Tell("notice mail sent to " + s.address + ": " + std::to_string(out.replies) +
                    " replies (" + Range(out.first, out.last) + "), Message-ID " + mail.messageId);
    return out;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace notice
