// The failed folder, the leftovers of killed passes, and the end of a batch:
// what turns a saved diary into published pictures and deleted mail files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "attachment.h"
#include "basp21/basp21.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "mail_folder.h"
#include "msgbox/journal.h"
#include "pass.h"
#include "recent_mail.h"
#include "report.h"

namespace intake {
namespace fs = std::filesystem;

CounterExhausted::CounterExhausted()
    : PassStop(automation::kOverflow,
               "添付ファイルとメールの番号(AttachFileID)が上限の 2147483647 "
               "に達したため、受信を止めました。残りのメールはメール受信一時フォルダで"
               "待っています") {}

SettingFault::SettingFault(std::string_view setting, const std::string& why)
    : IntakeFault(automation::kPathNotFound, "設定 " + std::string(setting) + ": " + why) {}

std::string TryAgainAdvice() {
  return "メールはこのフォルダーに保管してあります。メール受信一時フォルダ (BASP21TempDir) "
         "に戻すと、次の回にもう一度記録を試みます。";
}

namespace {

// The limits of the mail component, by the words its error names them with
// ("ReadMail: the mail has more than 1000 parts; it is not read"), and how
// the window names them. Its own words stay in the reason after ours, so a
// limit named otherwise is still told, only not in Japanese.
std::string LimitName(const std::string& text) {
  static const struct {
    std::string_view words, name, unit;
  } kLimits[] = {
      {"header fields", "ヘッダーの数", ""},
      {"a header", "ヘッダーの大きさ", " MB"},
      {"forwards mails", "転送されたメールの入れ子の深さ", ""},
      {"nests its parts", "パートの入れ子の深さ", ""},
      {"parts", "パートの数", ""},
      {"larger than", "メールの大きさ", " MB"},
  };
  for (const auto& limit : kLimits) {
    const size_t at = text.find(limit.words);
    if (at == std::string::npos) continue;
    const size_t digits = text.find_first_of("0123456789", text.find("than"));
    std::string number;
    for (size_t i = digits; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i)
      number += text[i];
    return std::string(limit.name) + (number.empty() ? "" : " " + number + std::string(limit.unit));
  }
  return {};
}

}  // namespace

MailFault MailFaultOf(const std::exception& e) {
  const auto* error = dynamic_cast<const automation::Error*>(&e);
  const std::string detail = settings::Describe(e);
  if (error && error->code() == automation::kOverflow && error->source() == basp21::kErrorSource) {
    const std::string limit = LimitName(error->description());
    return MailFault(error->code(),
                     "このメールは受け取れる上限" + (limit.empty() ? "" : " (" + limit + ") ") +
                         "を超えています",
                     "メールはこのフォルダーに保管してあります。上限を超えたままでは、メール受信"
                     "一時フォルダに戻しても記録できません。写真を何通かに分けるなどして、"
                     "送り直してください。",
                     detail);
  }
  return MailFault(error ? error->code() : automation::kUnexpected,
                   "このメールを読み取る途中でエラーが起きました", TryAgainAdvice(), detail);
}

std::string PassFailureText(const std::string& why) {
  return "受信処理でエラーが起きました(次の回にやり直します): " + why;
}

std::string SettingFaultText(const std::string& why) {
  return "設定が正しくないため受信しませんでした(メールはそのまま待っています): " + why;
}

std::string FailedMailsText(int count, const fs::path& failedFolder) {
  return std::to_string(count) + " 通のメールを日記に記録できませんでした。「" +
         failedFolder.string() + "」に理由と共にあります";
}

void ReportOnStandardError(const std::string& text) {
  // One event, one line: a text with line breaks (a server's answer, an
  // error's description) would read as several events in the journal, and
  // a mail's words may hold what a terminal obeys.
  msgbox::WriteJournalLine(settings::kProgramName, OneLine(text, std::string::npos));
}

fs::path DiaryStateFile() { return hive::Hive::PrefixFolder() / "Quillpost3.diary-state"; }
fs::path FeedPendingFile() { return hive::Hive::PrefixFolder() / "Quillpost3.feed-pending"; }
fs::path FeedRecordFile() { return hive::Hive::PrefixFolder() / "Quillpost3.feed-built"; }

fs::path MoveToFailed(const fs::path& mailFolder, const fs::path& mailFile,
                      const std::string& reason, const std::string& advice) {
  // Whole mails with other people's addresses, and why they failed: for
  // this account's eyes only, whatever the mail folder allows others.
  fs::path failed = mailFolder / kFailedFolderName;
  ::mkdir(failed.c_str(), 0700);
  if (!fs::is_directory(fs::symlink_status(failed)))
    throw PassStop(automation::kPathNotFound, "cannot create the folder " + failed.string());
  // A name that neither the mail nor its reason text uses yet.
  const std::string base = mailFile.filename().string();
  fs::path target, reasonFile;
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    target = failed / name;
    reasonFile = failed / (name + kReasonSuffix);
    if (!Occupied(target) && !Occupied(reasonFile)) break;
  }
  // The reason first: a crash between the two leaves a text without its
  // mail, never a mail that nobody can tell why it is here. Made 0600
  // before it holds a word, and the atomic write keeps that mode.
  const int fd =
      ::open(reasonFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw PassStop(automation::kPermissionDenied,
                   "cannot create " + reasonFile.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  filesystem::WriteFileAtomically(reasonFile,
                                  "このメールは日記に記録できませんでした。\n"
                                  "受信したファイル: " +
                                      mailFile.string() + "\n日時: " + JapanTimeText() +
                                      "\n理由: " + reason + "\n" + advice + "\n");
  filesystem::MoveFileNoReplace(mailFile, target);
  ForgetReceived({mailFile.string()});
  return target;
}

namespace {

// "." + name + ".tmp." + pid + "." + n + "." + r, for a name of `names` and
// a process that no longer runs.
bool IsDeadTemp(const std::string& file, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string start = "." + name + ".tmp.";
    if (!file.starts_with(start)) continue;
    const std::string rest = file.substr(start.size());
    char* end = nullptr;
    long pid = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || *end != '.' || pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return false;
}

void RemoveDeadTemps(const fs::path& folder, const std::vector<std::string>& names) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (IsDeadTemp(e.path().filename().string(), names)) {
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }
}

void At(const PassHooks& hooks, BatchPoint point) {
  if (hooks.atBatchPoint) hooks.atBatchPoint(point);
}

}  // namespace

void CleanLeftovers(const fs::path& mailFolder, const fs::path& diary) {
  RemoveDeadTemps(mailFolder, {kJournalName});
  if (!diary.empty())
    RemoveDeadTemps(diary.parent_path().empty() ? fs::path(".") : diary.parent_path(),
                    {diary.filename().string()});
  RemoveDeadTemps(
      hive::Hive::PrefixFolder(),
      {DiaryStateFile().filename().string(), FeedPendingFile().filename().string(),
       FeedRecordFile().filename().string(), RecentMail::DefaultFile().filename().string(),
       ReceivedRecordFile().filename().string(), VouchedRecordFile().filename().string(),
       ReceivingMarkerFile().filename().string()});
}

void FinishBatch(const fs::path& journalFile, const Journal& journal,
                 const std::function<bool(const JournalMail&)>& committed, const PassHooks& hooks) {
  // The folders of the moves are flushed once, after the last move and
  // before any mail file goes.
  std::set<fs::path> moved;
  for (const auto& move : journal.moves) {
    // Looked at without following links: only the plain file that was
    // checked when the entry was built is ever moved.
    const bool source = IsPlainFile(move.source);
    if (!committed(journal.mails[move.mail])) {
      // The entry is not in the diary: its mail waits and is read again,
      // which unpacks the attachment anew.
      std::error_code ec;
      if (source) fs::remove(move.source, ec);
      continue;
    }
    const bool target = Occupied(move.target);
    if (source && !target) {
      filesystem::MoveFileNoReplace(move.source, move.target, false);
      moved.insert(fs::path(move.target).parent_path());
    } else if (source && target) {
      // Something else put a file there after the batch chose the name; the
      // entry names that file now, and ours stays where it was unpacked.
      ReportOnStandardError("添付ファイル「" + move.target + "」は既にあるため、「" + move.source +
                            "」を移動しませんでした");
    } else if (!target) {
      ReportOnStandardError("添付ファイル「" + move.source + "」が見つかりません");
    }
  }
  for (const auto& folder : moved) filesystem::SyncPath(folder.empty() ? fs::path(".") : folder);
  At(hooks, BatchPoint::AttachmentsMoved);
  std::vector<std::string> finished;
  for (const auto& mail : journal.mails) {
    if (mail.accepted && !committed(mail)) continue;
    std::error_code ec;
    if (IsPlainFile(mail.file)) fs::remove(mail.file, ec);
    finished.push_back(mail.file);
  }
  filesystem::SyncPath(journalFile.parent_path());
  At(hooks, BatchPoint::MailsDeleted);
  RemoveJournal(journalFile);
  ForgetReceived(finished);
}

}  // namespace intake
