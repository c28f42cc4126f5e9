// The Timer event of Timer1 and the mail check: one pass empties the
// mailbox, converts every batch and rebuilds the feed when something was
// recorded.
//
// A pass holds the pass lock throughout, so two copies of the program never
// convert at once. It checks its settings before it touches any mail, then
// finishes a batch that a crash left half done and converts the mail files
// that still wait in the mail folder, before it asks the server for new
// mail. Whatever happens is shown in Label16, and told on standard error in
// one line per event and one per pass; the timer runs again, and the next
// pass comes one interval later.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "attachment.h"
#include "automation/create.h"
#include "basp21/client.h"
#include "batch_end.h"
#include "failed_folder.h"
#include "faults.h"
#include "filesystem/fso.h"
#include "intake/program.h"
#include "intake/stop.h"
#include "mail_folder.h"
#include "notice/notice.h"
#include "pass_lock.h"
#include "pass_settings.h"
#include "pictures_step.h"
#include "quillpostdll/client.h"
#include "report.h"
#include "settings/memory_form.h"
#include "settings/settings.h"
#include "state_files.h"

namespace intake {
using automation::Variant;
namespace box = settings::box;
namespace label = settings::label;

namespace {

// The other copy moves the counter on: show what it stored, so that this
// window never stores an older counter when it is closed.
void ShowCounterOfOtherCopy(settings::Form& form) {
  try {
    auto library = automation::CreateObject(quillpostdll::kProgId);
    auto stored = settings::IntegerValue(settings::LoadAttachmentCounter(form, *library));
    auto shown = settings::IntegerValue(form.LabelCaption(label::AttachFileID));
    if (stored && (!shown || *stored > *shown))
      form.SetLabelCaption(label::AttachFileID, std::to_string(*stored));
  } catch (const std::exception&) {
    // Only a courtesy; the busy message is what matters.
  }
}

// What is at a path, enough to tell that a writer put a file there: the
// feed writer puts a new file in place, which has another inode.
struct FileMark {
  dev_t device;
  ino_t inode;
  int64_t modified, changed;  // nanoseconds
  off_t size;
  bool operator==(const FileMark&) const = default;
};

std::optional<FileMark> MarkOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileMark{st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim), st.st_size};
}

// CreateRSSFile2's arguments, in its order: RSSSavePath, SaveXMLFile,
// thisisTitle, WebURL, the header prefix and RSSListMax.
using FeedArguments = std::array<std::string, 6>;

FeedArguments FeedArgumentsOf(const settings::Form& form, const std::string& headerPrefix) {
  return {form.Text(box::RSSSavePath),
          form.Text(box::SaveXMLFile),
          form.Text(box::thisisTitle),
          form.Text(box::WebURL),
          headerPrefix,
          form.Text(box::RSSListMax)};
}

constexpr std::string_view kFeedRecordHeader = "Quillpost3 feed arguments 1";

std::optional<std::string> ReadFeedRecord() {
  std::error_code ec;
  if (!std::filesystem::exists(FeedRecordFile(), ec)) return std::nullopt;
  return filesystem::ReadWholeFile(FeedRecordFile());
}

void WriteFeedRecord(const FeedArguments& arguments) {
  std::string text(kFeedRecordHeader);
  text += '\n';
  for (const auto& field : arguments) text += EscapeField(field) + '\n';
  filesystem::WriteFileAtomically(FeedRecordFile(), text);
}

// nullopt for a text that is not a whole record, which no arguments equal.
std::optional<FeedArguments> ParseFeedRecord(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start != text.size() || lines.size() != 7 || lines[0] != kFeedRecordHeader)
    return std::nullopt;
  FeedArguments arguments;
  try {
    for (size_t i = 0; i < arguments.size(); ++i) arguments[i] = UnescapeField(lines[i + 1]);
  } catch (const automation::Error&) {
    return std::nullopt;
  }
  return arguments;
}

}  // namespace

Program::Program(settings::Form& form, PassHooks hooks)
    : form_(form), hooks_(std::move(hooks)), report_(std::make_unique<PassReport>()) {}

Program::~Program() { StopNotice(); }

void Program::StopNotice() {
  noticeCancel_ = true;
  if (notice_.joinable()) notice_.join();
  noticeCancel_ = false;
}

// The writer's notice of readers' replies goes on the timer, at every tick,
// whatever the polling interval: the notice keeps its own interval. Its
// settings are the window's current texts, as a pass reads its own. It
// tells its own faults in one line and never stops the tick. The texts are
// read here, on the window's thread; only the sending runs on its own.
void Program::SendDueNotice() {
  if (noticeRunning_) return;
  if (notice_.joinable()) notice_.join();  // done: it has said so
  auto settings = notice::NoticeSettings::Of(form_, headerPrefix_);
  if (settings.address.empty() || settings.server.empty() || settings.commentFile.empty()) return;
  noticeRunning_ = true;
  notice_ = std::thread([this, due = std::move(settings)] {
    try {
      notice::SendDue(due, std::chrono::system_clock::now(), {}, &noticeCancel_);
    } catch (const std::exception& e) {
      ReportOnStandardError("notice mail not sent: " + settings::Describe(e));
    }
    noticeRunning_ = false;
  });
}

void Program::TimerTick() {
  ++tickCounter_;
  form_.SetLabelCaption(label::TickCounter, std::to_string(tickCounter_));
  SendDueNotice();
  if (tickCounter_ < pollingInterval_) return;
  form_.SetTimerEnabled(false);
  tickCounter_ = 0;
  try {
    CheckMail();
  } catch (const std::exception& e) {
    // CheckMail reports its own failures; this is the last net.
    const std::string text = PassFailureText(settings::Describe(e));
    form_.SetLabelCaption(label::ReceiveResult, text);
    ReportOnStandardError(text);
  }
  form_.SetTimerEnabled(true);
}

namespace {

// The steps of one pass, in their order.
class MailCheck {
 public:
  MailCheck(Program& program, settings::Form& form, const PassHooks& hooks, PassReport& report)
      : program_(program), form_(form), hooks_(hooks), report_(report) {}

  // Runs the pass; gives the text of the result that ended it (the last
  // receive's, or why the pass stopped).
  std::string Run(const std::string& headerPrefix);
  // The failed folder, once the settings have named it.
  const std::optional<std::filesystem::path>& failedFolder() const { return failedFolder_; }

 private:
  void FinishEarlierWork(const PassSettings& settings);
  basp21::Result Receive(const PassSettings& settings);
  void Convert(const Variant& batch);
  static Variant InWrittenOrder(std::vector<std::string> paths);
  void RebuildFeed(const std::string& headerPrefix);

  Program& program_;
  settings::Form& form_;
  const PassHooks& hooks_;
  PassReport& report_;
  automation::ObjectPtr mailComponent_, library_;
  bool written_ = false;
  int batchNumber_ = 0;
  std::optional<std::string> failure_;
  std::optional<std::filesystem::path> failedFolder_;
};

void MailCheck::FinishEarlierWork(const PassSettings& settings) {
  CleanLeftovers(settings.mailFolder, settings.diary);
  // First of all, before anything of this pass adds files to the folders
  // (the unpacking folder may be the mail folder).
  RemoveInterruptedUnpacking(settings.unpackFolder);
  AdoptInterruptedReceive(settings.mailFolder);
  const std::vector<int32_t> recovered = RecoverBatch(form_, settings.mailFolder, hooks_);
  // Web sizes that a pass cut short after its save left to make.
  MakePendingWebSizes(settings.publishedFolder);
  if (!recovered.empty()) {
    written_ = true;
    report_.Recovered(recovered);
  }
  MailFolderScan scan = ScanMailFolder(settings.mailFolder);
  report_.LeftAlone(settings.mailFolder, scan.foreign);
  if (!scan.waiting.empty()) {
    // Counted also when the batch stops the pass part of the way.
    struct Waited {
      PassReport& report;
      const int before = report.handled();
      ~Waited() { report.WaitedFromBefore(report.handled() - before); }
    } waited{report_};
    Convert(Variant(automation::Array(scan.waiting.begin(), scan.waiting.end())));
  }
}

basp21::Result MailCheck::Receive(const PassSettings& settings) {
  // The controls are read anew for every call: they are the working copy.
  MarkReceiving(settings.mailFolder);
  basp21::Result result =
      basp21::Client(*mailComponent_)
          .RcvMail(form_.Text(box::POP3ServerHost) + "\t" + form_.Text(box::POP3ServerPort),
                   form_.Text(box::POP3ServerUserName), form_.Text(box::POP3ServerPassword),
                   form_.Text(box::BASP21TempDir));
  if (result.IsArray()) {
    RecordReceived(result.items);
    report_.ReceivedFromServer(static_cast<int>(result.items.size()));
  }
  // A receive killed before it handed back what it put in place leaves files
  // nobody named to us: they are the receiver's files all the same, and wait
  // for the next pass.
  AdoptInterruptedReceive(settings.mailFolder);
  return result;
}

Variant MailCheck::InWrittenOrder(std::vector<std::string> paths) {
  paths = intake::InWrittenOrder(std::move(paths));
  return Variant(automation::Array(paths.begin(), paths.end()));
}

void MailCheck::Convert(const Variant& batch) {
  if (program_.ImportMail(*mailComponent_, *library_, batch)) written_ = true;
  if (hooks_.afterBatch) hooks_.afterBatch(++batchNumber_);
}

void MailCheck::RebuildFeed(const std::string& headerPrefix) {
  if (!library_) return;
  try {
    // Entries that were saved get their feed even when a later step failed,
    // and so do those of a pass that ended before its feed was built.
    std::error_code ec;
    const bool pending = std::filesystem::exists(FeedPendingFile(), ec);
    // A feed built with other settings (another title, display page or list
    // size) is built anew without waiting for new mail. Without a record
    // (the first pass of an installation), the feed is taken as built with
    // the settings of now.
    const FeedArguments arguments = FeedArgumentsOf(form_, headerPrefix);
    const std::optional<std::string> record = ReadFeedRecord();
    if (!record) WriteFeedRecord(arguments);
    const bool changed = record && ParseFeedRecord(*record) != arguments;
    if (!(written_ || pending || changed)) return;
    const std::string& feed = arguments[0];
    if (!feed.empty()) {
      // The writer gives no result, and leaves the feed alone where there
      // is no diary to build it from: only a feed file put in place counts.
      const auto before = MarkOf(feed);
      quillpostdll::Client(*library_).CreateRSSFile2(arguments[0], arguments[1], arguments[2],
                                                     arguments[3], arguments[4], arguments[5]);
      const auto after = MarkOf(feed);
      if (after && after != before) {
        report_.FeedRebuilt();
        WriteFeedRecord(arguments);
      }
    } else if (changed) {
      // No feed now; a path set later builds one at once.
      WriteFeedRecord(arguments);
    }
    std::filesystem::remove(FeedPendingFile(), ec);
  } catch (const std::exception& e) {
    const std::string why = settings::Describe(e);
    failure_ = failure_ ? *failure_ + " / " + why : why;
  }
}

std::string MailCheck::Run(const std::string& headerPrefix) {
  std::string shown;
  try {
    // A setting that cannot work stops the pass before any mail is touched.
    const PassSettings settings = PassSettings::Read(form_, program_.extra());
    failedFolder_ = FailedFolder(settings.mailFolder);
    mailComponent_ = automation::CreateObject(basp21::kProgId);
    library_ = automation::CreateObject(quillpostdll::kProgId);
    FinishEarlierWork(settings);
    // A stop request ends the pass between batches: what is saved stays, the
    // rest waits on the server for the next start.
    auto next = [&] {
      return StopRequested() ? basp21::Result{{}, std::string(kStoppedText)} : Receive(settings);
    };
    basp21::Result result = next();
    while (result.IsArray()) {
      Convert(InWrittenOrder(std::move(result.items)));
      result = next();
    }
    shown = *result.text;
  } catch (const SettingFault& e) {
    shown = SettingFaultText(e.description());
  } catch (const CounterExhausted& e) {
    shown = e.description();  // says itself what stopped and what waits
  } catch (const std::exception& e) {
    failure_ = settings::Describe(e);
  }
  RebuildFeed(headerPrefix);
  if (failure_) shown = PassFailureText(*failure_);
  return shown;
}

}  // namespace

void Program::CheckMail() {
  report_ = std::make_unique<PassReport>();
  const std::string startedAt = JapanTimeText();
  std::string result;
  std::optional<std::filesystem::path> failedFolder;
  std::optional<PassLock> lock;
  try {
    lock = PassLock::TryAcquire(PassLockFile());
    if (lock) {
      MailCheck check(*this, form_, hooks_, *report_);
      result = check.Run(headerPrefix_);
      failedFolder = check.failedFolder();
    } else {
      ShowCounterOfOtherCopy(form_);
      result = std::string(kBusyText);
    }
  } catch (const std::exception& e) {
    result = PassFailureText(settings::Describe(e));
  }
  const std::string passLine = report_->PassLine(startedAt);
  const std::string failed = report_->failed() > 0 && failedFolder
                                 ? FailedMailsText(report_->failed(), *failedFolder)
                                 : std::string();
  // A pass that did something to mail says what in the window: the last
  // receive's "no new mail" alone would hide it. The whole story (the
  // counts, where failed mails are, the last result) is in the tooltip.
  const std::string summary = report_->Summary();
  if (summary.empty()) {
    form_.SetLabelCaption(label::ReceiveResult, result);
  } else {
    form_.SetLabelCaption(label::ReceiveResult,
                          result == basp21::kNoNewMailText ? summary : summary + " / " + result);
    form_.SetLabelToolTip(label::ReceiveResult,
                          passLine + "\n" + (failed.empty() ? "" : failed + "\n") + result);
  }
  if (!failed.empty()) ReportOnStandardError(failed);
  if (result != basp21::kNoNewMailText) ReportOnStandardError(result);
  ReportOnStandardError(passLine);
}

}  // namespace intake
