// The next pass's side of a batch that a crash cut short: the journal says
// what the batch had decided, and the diary on disk says how far it got.
#include "automation/create.h"
#include "diary_store.h"
#include "filesystem/fso.h"
#include "pass.h"
#include "quillpostdll/activex.h"
#include "recent_mail.h"
#include "settings/settings.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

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

std::vector<int32_t> RecoverBatch(settings::Form& form, const fs::path& mailFolder,
                                  const PassHooks& hooks) {
  const fs::path journalFile = JournalPath(mailFolder);
  auto journal = ReadJournal(journalFile);
  if (!journal) return {};
  RaiseStoredCounter(form, journal->counterAfter);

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
  std::vector<int32_t> recorded;
  RecentMail recent = RecentMail::Load(RecentMail::DefaultFile());
  for (const auto& m : journal->mails) {
    if (!m.accepted || !committed(m)) continue;
    recorded.push_back(m.mailId);
    recent.Add(m.content);
  }
  if (!recorded.empty()) recent.Save(RecentMail::DefaultFile());

  FinishBatch(journalFile, *journal, committed, hooks);
  return recorded;
}

}  // namespace intake
