// The mail folder, the folder "failed", and the end of a batch: what turns
// a saved diary into deleted mail files, also after a crash.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "automation/create.h"
#include "diary_store.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "pass.h"
#include "recent_mail.h"
#include "settings/settings.h"

namespace intake {
namespace fs = std::filesystem;
using automation::Variant;

CounterExhausted::CounterExhausted()
    : automation::Error(automation::kOverflow,
                        "添付ファイルとメールの番号(AttachFileID)が上限の 2147483647 "
                        "に達したため、受信を止めました。残りのメールはメール受信一時フォルダで"
                        "待っています",
                        "Quillpost3") {}

std::string PassFailureText(const std::string& why) {
  return "受信処理でエラーが起きました(次の回にやり直します): " + why;
}

void ReportOnStandardError(const std::string& text) {
  std::cerr << "Quillpost3: " << text << std::endl;
}

fs::path DiaryStateFile() { return hive::Hive::PrefixFolder() / "Quillpost3.diary-state"; }
fs::path FeedPendingFile() { return hive::Hive::PrefixFolder() / "Quillpost3.feed-pending"; }

std::vector<std::string> WaitingMailFiles(const fs::path& mailFolder) {
  struct Waiting {
    fs::file_time_type time;
    std::string path;
  };
  std::vector<Waiting> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mailFolder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code fe;
    if (!e.is_regular_file(fe)) continue;
    found.push_back({e.last_write_time(fe), e.path().string()});
  }
  if (ec)
    throw automation::Error(automation::kPathNotFound,
                            "cannot read the folder " + mailFolder.string() + ": " + ec.message(),
                            "Quillpost3");
  std::sort(found.begin(), found.end(), [](const Waiting& a, const Waiting& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  std::vector<std::string> paths;
  for (auto& w : found) paths.push_back(std::move(w.path));
  return paths;
}

fs::path MoveToFailed(const fs::path& mailFolder, const fs::path& mailFile,
                      const std::string& reason) {
  fs::path failed = mailFolder / kFailedFolderName;
  std::error_code ec;
  fs::create_directory(failed, ec);
  if (!fs::is_directory(failed))
    throw automation::Error(automation::kPathNotFound,
                            "cannot create the folder " + failed.string(), "Quillpost3");
  // A name that neither the mail nor its reason text uses yet.
  const std::string base = mailFile.filename().string();
  fs::path target, reasonFile;
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    target = failed / name;
    reasonFile = failed / (name + ".reason.txt");
    if (!fs::exists(target, ec) && !fs::exists(reasonFile, ec)) break;
  }
  char when[32];
  std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  // The reason first: a crash between the two leaves a text without its
  // mail, never a mail that nobody can tell why it is here.
  filesystem::WriteFileAtomically(reasonFile,
                                  "このメールは日記に記録できませんでした。\n"
                                  "受信したファイル: " +
                                      mailFile.string() +
                                      "\n"
                                      "日時: " +
                                      std::string(when) +
                                      "\n"
                                      "理由: " +
                                      reason + "\n");
  filesystem::MoveFileNoReplace(mailFile, target);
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

}  // namespace

void CleanLeftovers(const fs::path& mailFolder, const fs::path& diary) {
  RemoveDeadTemps(mailFolder, {kJournalName});
  if (!diary.empty())
    RemoveDeadTemps(diary.parent_path().empty() ? fs::path(".") : diary.parent_path(),
                    {diary.filename().string()});
  RemoveDeadTemps(hive::Hive::PrefixFolder(),
                  {DiaryStateFile().filename().string(), FeedPendingFile().filename().string(),
                   RecentMail::DefaultFile().filename().string()});
}

namespace {
std::function<void(BatchPoint)>& BatchPointHook() {
  static std::function<void(BatchPoint)> hook;
  return hook;
}
}  // namespace

void SetBatchPointHook(std::function<void(BatchPoint)> hook) { BatchPointHook() = std::move(hook); }
void AtBatchPoint(BatchPoint point) {
  if (BatchPointHook()) BatchPointHook()(point);
}

void FinishBatch(automation::Object& fso, const fs::path& journalFile, const Journal& journal,
                 const std::function<bool(const JournalMail&)>& committed) {
  auto exists = [&](const std::string& p) { return fso.Call("FileExists", {Variant(p)}).ToBool(); };
  for (const auto& move : journal.moves) {
    const bool source = exists(move.source);
    if (!committed(journal.mails[move.mail])) {
      // The entry is not in the diary: its mail waits and is read again,
      // which unpacks the attachment anew.
      if (source) fso.Call("DeleteFile", {Variant(move.source), Variant(true)});
      continue;
    }
    const bool target = exists(move.target);
    if (source && !target) {
      fso.Call("MoveFile", {Variant(move.source), Variant(move.target)});
    } else if (source && target) {
      // Something else put a file there after the batch chose the name; the
      // entry names that file now, and ours stays where it was unpacked.
      ReportOnStandardError("添付ファイル「" + move.target + "」は既にあるため、「" + move.source +
                            "」を移動しませんでした");
    } else if (!source && !target) {
      ReportOnStandardError("添付ファイル「" + move.source + "」が見つかりません");
    }
  }
  AtBatchPoint(BatchPoint::AttachmentsMoved);
  for (const auto& mail : journal.mails) {
    if (mail.accepted && !committed(mail)) continue;
    if (exists(mail.file)) fso.Call("DeleteFile", {Variant(mail.file), Variant(true)});
  }
  filesystem::SyncPath(journalFile.parent_path());
  AtBatchPoint(BatchPoint::MailsDeleted);
  RemoveJournal(journalFile);
}

bool RecoverBatch(settings::Form& form, const fs::path& mailFolder) {
  const fs::path journalFile = JournalPath(mailFolder);
  auto journal = ReadJournal(journalFile);
  if (!journal) return false;

  // The counter the batch had reached may not have been stored.
  auto library = automation::CreateObject("QuillpostDLL.ActiveX");
  auto stored = settings::IntegerValue(settings::LoadAttachmentCounter(form, *library));
  if (!stored || *stored < journal->counterAfter) {
    form.SetLabelCaption(14, std::to_string(journal->counterAfter));
    settings::StoreAttachmentCounter(form);
  }
  library.reset();

  // Which entries the diary holds: all when it is the file the batch saved,
  // none when it is still the one before; else each is looked up.
  std::string text;
  bool haveText = false;
  std::optional<FileIdentity> now;
  std::error_code ec;
  if (fs::exists(journal->diary, ec)) {
    text = filesystem::ReadWholeFile(journal->diary);
    haveText = true;
    now = IdentityOf(text);
  }
  enum class Saved { All, None, Look } saved = Saved::Look;
  if (now && *now == journal->after)
    saved = Saved::All;
  else if (now == journal->before)
    saved = Saved::None;
  auto committed = [&](const JournalMail& m) {
    if (saved == Saved::All) return true;
    if (saved == Saved::None) return false;
    return haveText && HoldsMailId(text, m.mailId);
  };
  bool any = false;
  RecentMail recent = RecentMail::Load(RecentMail::DefaultFile());
  for (const auto& m : journal->mails) {
    if (!m.accepted || !committed(m)) continue;
    any = true;
    recent.Add(m.content);
  }
  if (any) recent.Save(RecentMail::DefaultFile());

  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  FinishBatch(*fso, journalFile, *journal, committed);
  return any;
}

}  // namespace intake
