#include "batch_end.h"

#include <set>

#include "attachment.h"
#include "automation/create.h"
#include "diary_store.h"
#include "filesystem/fso.h"
#include "mail_folder.h"
#include "quillpostdll/activex.h"
#include "recent_mail.h"
#include "report.h"
#include "settings/settings.h"
#include "state_files.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

void At(const PassHooks& hooks, BatchPoint point) {
  if (hooks.atBatchPoint) hooks.atBatchPoint(point);
}

// The counter the batch had reached may not have been stored.
void RaiseStoredCounter(settings::Form& form, int32_t counterAfter) {
  auto library = automation::CreateObject(quillpostdll::kProgId);
  auto stored = settings::IntegerValue(settings::LoadAttachmentCounter(form, *library));
  if (!stored || *stored < counterAfter) {
    form.SetLabelCaption(settings::label::AttachFileID, std::to_string(counterAfter));
    settings::StoreAttachmentCounter(form);
  }
}

}  // namespace

void FinishBatch(const fs::path& recordFile, const BatchRecord& record,
                 const std::function<bool(const BatchMail&)>& committed, const PassHooks& hooks) {
  // The folders of the moves are flushed once, after the last move and
  // before any mail file goes.
  std::set<fs::path> moved;
  for (const auto& move : record.moves) {
    // Looked at without following links: only the plain file that was
    // checked when the entry was built is ever moved.
    const bool source = IsPlainFile(move.source);
    if (!committed(record.mails[move.mail])) {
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
  for (const auto& mail : record.mails) {
    if (mail.accepted && !committed(mail)) continue;
    std::error_code ec;
    if (IsPlainFile(mail.file)) fs::remove(mail.file, ec);
    finished.push_back(mail.file);
  }
  filesystem::SyncPath(recordFile.parent_path());
  At(hooks, BatchPoint::MailsDeleted);
  RemoveBatchRecord(recordFile);
  ForgetReceived(finished);
}

// The next pass's side of a batch that a crash cut short: the record says
// what the batch had decided, and the diary on disk says how far it got.
std::vector<int32_t> RecoverBatch(settings::Form& form, const fs::path& mailFolder,
                                  const PassHooks& hooks) {
  const fs::path recordFile = BatchRecordFile(mailFolder);
  auto record = ReadBatchRecord(recordFile);
  if (!record) return {};
  RaiseStoredCounter(form, record->counterAfter);

  // Which entries the diary holds: all when it is the file the batch saved,
  // none when it is still the one before; else each is looked up.
  std::string text;
  bool haveText = false;
  std::optional<FileIdentity> now;
  std::error_code ec;
  if (fs::exists(record->diary, ec)) {
    text = filesystem::ReadWholeFile(record->diary);
    haveText = true;
    now = diary::EndIdentityOf(text);
  }
  enum class Saved { All, None, Look } saved = Saved::Look;
  if (now && *now == record->after)
    saved = Saved::All;
  else if (now == record->before)
    saved = Saved::None;
  auto committed = [&](const BatchMail& m) {
    if (saved == Saved::All) return true;
    if (saved == Saved::None) return false;
    return haveText && HoldsMailId(text, m.mailId);
  };
  std::vector<int32_t> recorded;
  RecentMail recent = RecentMail::Load(RecentMailFile());
  for (const auto& m : record->mails) {
    if (!m.accepted || !committed(m)) continue;
    recorded.push_back(m.mailId);
    recent.Add(m.content);
  }
  if (!recorded.empty()) recent.Save(RecentMailFile());

  FinishBatch(recordFile, *record, committed, hooks);
  return recorded;
}

}  // namespace intake
