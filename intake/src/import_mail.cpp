// The conversion of one batch of received mail files into diary entries.
//
// The entries are built in the diary document as they always were; what
// changed is the order of the effects on disk. Nothing leaves the mail
// folder before the diary that holds its entry is saved: the batch first
// writes its record (which mail became which entry, which attachment goes
// where), stores the counter, saves the diary in one step, and only then
// moves the attachments and deletes the mail files. A crash at any point
// leaves the record for the next pass to finish (batch_end.h).
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attachment.h"
#include "automation/create.h"
#include "basp21/client.h"
#include "batch_end.h"
#include "conversion.h"
#include "diary/entry.h"
#include "diary/format.h"
#include "diary_store.h"
#include "failed_folder.h"
#include "faults.h"
#include "filesystem/fso.h"
#include "intake/program.h"
#include "letterwise/client.h"
#include "mail_folder.h"
#include "mailauth/authentication.h"
#include "pass_settings.h"
#include "pictures_step.h"
#include "quillpostdll/client.h"
#include "recent_mail.h"
#include "report.h"
#include "settings/memory_form.h"
#include "settings/settings.h"
#include "state_files.h"
#include "xml/text.h"

namespace intake {
namespace fs = std::filesystem;
using automation::ObjectPtr;
using automation::Variant;

namespace {

// The numbers of the batch: each attachment and each entry takes the next.
class Numbers {
 public:
  explicit Numbers(int32_t next) : next_(next) {}
  int32_t Take() {
    // The stored counter is the next free number, so the largest number
    // itself can never be handed out: it could not be stored after it.
    if (next_ >= kLargestNumber) throw CounterExhausted();
    highest_ = std::max(highest_, next_);
    return next_++;
  }
  int32_t next() const { return next_; }
  void Reset(int32_t next) { next_ = next; }
  int32_t highest() const { return highest_; }

 private:
  int32_t next_;
  int32_t highest_ = -1;
};

// What the sender test found: some From item of the header must give one
// of the allow-list's addresses. Addresses compare without letter case on
// both sides: the list is stored lower-cased, and a writer's own mail must
// not be lost to a capital in the address.
struct Sender {
  bool passes = false;
  std::string address;  // the first address found, for the journal line
  std::string why;      // why it does not pass
  // The address of every From item: the entry names each one as a writer,
  // and the provider must have authenticated each.
  std::vector<std::string> addresses;
};

Sender TestSender(const std::vector<std::string>& header, const std::string& allowList,
                  letterwise::Client letterwise) {
  Sender s;
  const std::string allowedText = AllowedText(allowList);
  for (const auto& text : header) {
    auto item = SplitItem(text);
    if (!item || settings::LowerCase(item->name) != "from") continue;
    const std::string address = letterwise.NetGetMailAddress(item->value);
    if (s.address.empty()) s.address = address;
    if (!address.empty()) s.addresses.push_back(address);
    if (IsAllowedAddress(allowedText, address)) s.passes = true;
  }
  if (!s.passes) s.why = s.address.empty() ? "no sender" : "not on the list";
  return s;
}

std::string ItemValue(const std::vector<std::string>& items, std::string_view name) {
  for (const auto& text : items) {
    auto item = SplitItem(text);
    if (item && settings::EqualsIgnoringCase(settings::TrimSpaces(item->name), name))
      return item->value;
  }
  return {};
}

// The files that reading a failed mail unpacked: the mail itself is kept,
// and reading it again unpacks them again. Only plain files directly in the
// unpacking folder are removed.
void RemoveUnpacked(const Variant& items, const fs::path& unpackFolder) {
  if (!items.IsArray()) return;
  for (const Variant& v : items.AsArray()) {
    if (!v.IsText()) continue;
    auto item = SplitItem(v.AsText());
    if (!item || settings::LowerCase(settings::TrimSpaces(item->name)) != diary::kFileItem)
      continue;
    const std::string path = settings::TrimSpaces(item->value);
    try {
      CheckUnpackedAttachment(path, unpackFolder);
    } catch (const MailFault&) {
      continue;
    }
    std::error_code ec;
    fs::remove(path, ec);
  }
}

// One batch, step by step: Open, Convert each mail, Commit.
class BatchConversion {
 public:
  BatchConversion(settings::Form& form, const settings::ExtraSettings& extra,
                  automation::Object& mailComponent, automation::Object& library,
                  const std::string& headerPrefix, const PassHooks& hooks, PassReport& report)
      : form_(form),
        settings_(PassSettings::Read(form, extra)),
        mail_(mailComponent),
        library_(library),
        headerPrefix_(headerPrefix),
        hooks_(hooks),
        report_(report),
        noSaveMailHeader_(form.Text(settings::box::NoSaveMailHeader)),
        allowList_(form.Text(settings::box::POP3AllowMailAddress)),
        exclusionText_(ExclusionText(noSaveMailHeader_)),
        numbers_(0) {}

  void Open(const std::vector<std::string>& paths);
  // False when the batch must stop here (no number left): the rest waits.
  bool Convert(const std::string& path);
  bool Commit();
  // The batch ends without writing anything: its unpacked files go.
  void Abandon() { GiveBack(0); }

 private:
  void BuildEntry(const automation::Array& items, diary::EntryBuilder& entry);
  bool CanNameElement(const std::string& name);
  void AddAttachment(const std::string& name, const std::string& value,
                     const std::string& receivedName, diary::EntryBuilder& entry);
  // Every element that holds one text is written by the library.
  diary::WriteTextElement WriteThroughLibrary() {
    return [this](const ObjectPtr& document, const ObjectPtr& parent, const std::string& name,
                  const std::string& text) {
      quillpostdll::Client(library_).WriteXMLSub(document, parent, name, text);
    };
  }
  // What the check of a listed sender makes of the mail (Fail raises).
  mailauth::Outcome CheckSender(const std::string& path, const Sender& sender);
  void GiveBack(size_t fromMove);
  void At(BatchPoint point) {
    if (hooks_.atBatchPoint) hooks_.atBatchPoint(point);
  }

  settings::Form& form_;
  const PassSettings settings_;
  basp21::Client mail_;
  automation::Object& library_;
  const std::string headerPrefix_;
  const PassHooks& hooks_;
  PassReport& report_;
  const std::string noSaveMailHeader_, allowList_, exclusionText_;

  ObjectPtr letterwise_, doc_, root_;
  std::optional<DiaryStore> diary_;
  Numbers numbers_;
  RecentMail recent_;
  BatchRecord record_;
  // The names an element of this diary can have, as far as asked.
  std::map<std::string, bool, std::less<>> elementNames_;
  // The header fields of the mail being built that its entry leaves out.
  std::vector<std::string> leftOut_;
  // The mails a person moved back from the failed folder.
  std::set<std::string> vouched_;
  struct RecordedMail {
    int32_t mailId;
    std::string file;
    std::vector<std::string> leftOut;
    std::string note;  // the sender check's
  };
  std::vector<RecordedMail> recorded_;
  bool accepted_ = false;
  std::optional<CounterExhausted> exhausted_;
};

void BatchConversion::Open(const std::vector<std::string>& paths) {
  // The batch is the receiver's own mail: recorded before any of it is
  // touched, so that a crash leaves it waiting as such.
  RecordReceived(paths);
  letterwise_ = automation::CreateObject(letterwise::kProgId);
  doc_ = automation::CreateObject("Microsoft.XMLDom");
  doc_->Put("async", Variant(false));

  diary_.emplace(doc_, settings_.diary, DiaryStateFile(), MonthIndexFile(), headerPrefix_);
  ForThePass([&] {
    auto fso = automation::CreateObject("Scripting.FileSystemObject");
    diary_->Open(*fso);
  });
  root_ = diary_->Root();
  // Every field of an entry is named with the prefix: a prefix that no
  // element name can begin with would leave every field out, the body too.
  if (!CanNameElement(diary::FieldName(headerPrefix_, diary::kBodyItem)))
    throw SettingFault("preHeaderName", "「" + headerPrefix_ +
                                            "」で始まる名前は日記の要素名になれません。"
                                            "英字で始まる名前にして、起動し直してください");

  // The counter never goes back below a number the diary already names.
  int32_t counter =
      settings::IntegerValue(settings::LoadAttachmentCounter(form_, library_)).value_or(0);
  if (diary_->highestNumber() >= counter)
    counter =
        diary_->highestNumber() == kLargestNumber ? kLargestNumber : diary_->highestNumber() + 1;
  numbers_.Reset(counter);

  // What a batch that never got to its record staged is nobody's now; its
  // mails wait and unpack their attachments anew.
  std::error_code ec;
  if (!fs::exists(BatchRecordFile(settings_.mailFolder), ec))
    RemoveStagedAttachments(settings_.unpackFolder);
  recent_ = RecentMail::Load(RecentMailFile());
  vouched_ = VouchedFiles();
  record_.diary = settings_.diary;
}

bool BatchConversion::Convert(const std::string& path) {
  if (!IsPlainFile(path)) {
    // Finished by an earlier batch; or no longer a plain file, which is
    // never read, converted or deleted.
    if (Occupied(path))
      report_.LeftAlone(fs::path(path).parent_path(), {fs::path(path).filename().string()});
    return true;
  }
  report_.Handled();
  leftOut_.clear();

  const int32_t firstNumber = numbers_.next();
  const size_t firstMove = record_.moves.size();
  std::optional<diary::EntryBuilder> entry;
  Variant items;
  auto undo = [&] {
    if (entry) root_->Call("removeChild", {Variant(entry->element())});
    numbers_.Reset(firstNumber);
    GiveBack(firstMove);
  };
  MarkFolder(UnpackingMarkerFile(), settings_.unpackFolder, false);
  struct Unmark {
    ~Unmark() { RemoveMark(UnpackingMarkerFile()); }
  } unmark;
  FileIdentity content;
  // A rejected mail is deleted with the batch; its content is never needed.
  auto reject = [&](const std::string& sender, const std::string& subject, const std::string& why) {
    record_.mails.push_back({path, false, 0, {}});
    report_.Rejected(path, sender, subject, why);
    return true;
  };
  try {
    // The sender is known from the header alone, which the component reads
    // from a bounded start of the file: a stranger's mail is deleted
    // whatever its size or shape, and only a listed sender's mail is read
    // whole (and kept in the failed folder when it cannot become an entry).
    // With no list every sender passes, and every mail is read whole.
    std::optional<Sender> listed;
    if (!allowList_.empty()) {
      const basp21::Result header = ForThisMail([&] { return mail_.ReadHeader(path); });
      if (!header.IsArray())
        return reject("", "", "no header to read (" + OneLine(*header.text) + ")");
      const Sender sender = ForThisMail(
          [&] { return TestSender(header.items, allowList_, letterwise::Client(*letterwise_)); });
      if (!sender.passes)
        return reject(sender.address, ItemValue(header.items, "subject"), sender.why);
      listed = sender;
    }
    // A copy of a mail recorded lately (the server brought it again) is
    // deleted like a rejected one.
    content = ForThisMail([&] { return IdentityOfFile(path); });
    if (recent_.Contains(content)) {
      record_.mails.push_back({path, false, 0, content});
      report_.Duplicate(path);
      return true;
    }
    // The From field is the sender's own word: a listed sender's mail is
    // also held against what the provider found out about it. One that
    // fails goes to the failed folder, neither recorded nor deleted. After
    // the copy test, so that a copy of a mail someone vouched for is
    // deleted as a copy.
    const std::string note = listed ? CheckSender(path, *listed).note : std::string();
    basp21::Result mail =
        ForThisMail([&] { return mail_.ReadMail(path, settings_.unpackFolder.string()); });
    if (!mail.IsArray()) return reject("", "", "no mail (" + OneLine(*mail.text) + ")");
    // The entry is built from the items as an automation array.
    items = Variant(automation::Array(std::make_move_iterator(mail.items.begin()),
                                      std::make_move_iterator(mail.items.end())));
    ForThisMail([&] {
      entry.emplace(doc_, root_, headerPrefix_, WriteThroughLibrary());
      BuildEntry(items.AsArray(), *entry);
      entry->AddReceivedTime(letterwise::Client(*letterwise_).DateDecode(JapanNow()));
    });
    // What the mail's pictures tell besides the picture goes before the
    // entry that names them can be saved; a picture that cannot be made
    // safe fails the mail, and nothing of it is published.
    {
      std::vector<fs::path> staged;
      for (size_t i = firstMove; i < record_.moves.size(); ++i)
        staged.push_back(record_.moves[i].source);
      StripStagedAttachments(staged, settings_.extra[settings::ExtraRow("KeepPhotoMetadata")].on());
    }
    const int32_t mailId = numbers_.Take();
    ForThisMail([&] { entry->AddMailId(mailId); });
    record_.mails.push_back({path, true, mailId, content});
    recorded_.push_back({mailId, path, std::move(leftOut_), note});
    recent_.Add(content);  // also against a second copy in this batch
    accepted_ = true;
  } catch (const CounterExhausted& e) {
    // Not the mail's fault: it waits, with the rest of the batch.
    undo();
    exhausted_ = e;
    return false;
  } catch (const MailFault& e) {
    // This mail gives no entry; the others of the batch go on.
    undo();
    RemoveUnpacked(items, settings_.unpackFolder);
    const fs::path now =
        MoveToFailed(settings_.mailFolder, path, settings::Describe(e), e.advice());
    report_.Failed(path, settings::Describe(e), now);
  }
  return true;
}

mailauth::Outcome BatchConversion::CheckSender(const std::string& path, const Sender& sender) {
  // The fields as the header writes them: decoded, an encoded word the
  // sender put into the envelope address the provider copies there could
  // spell a pass of its own.
  const basp21::Result fields =
      ForThisMail([&] { return mail_.ReadHeaderFields(path, "Authentication-Results"); });
  if (!fields.IsArray())
    throw MailFault(automation::kUnexpected, "このメールのヘッダーを読み取れませんでした",
                    TryAgainAdvice(), OneLine(*fields.text));
  mailauth::Outcome check = mailauth::CheckSender(SenderCheckOf(settings_.extra), fields.items,
                                                  sender.addresses, IsVouched(vouched_, path));
  if (check.action == mailauth::Action::SettingFault)  // PassSettings::Read stops it first
    throw SettingFault(check.setting, check.reason);
  if (check.action == mailauth::Action::Fail)
    throw MailFault(automation::kPermissionDenied, check.reason,
                    "差出人が本人と確かめられたら、このメールをメール受信一時フォルダ "
                    "(BASP21TempDir) に戻してください。次の回に、差出人の認証を確かめずに"
                    "記録します。本人でなければ、このメールは消してください。");
  return check;
}

// The name a file item's attachment had in the mail: the component's
// "filename" item right after it, when there is one.
std::string ReceivedName(const automation::Array& items, size_t fileItem) {
  if (fileItem + 1 >= items.size()) return {};
  auto next = SplitItem(items[fileItem + 1].ToText());
  if (!next || settings::LowerCase(settings::TrimSpaces(next->name)) != "filename") return {};
  return next->value;
}

void BatchConversion::BuildEntry(const automation::Array& items, diary::EntryBuilder& entry) {
  for (size_t i = 0; i < items.size(); ++i) {
    auto item = SplitItem(items[i].ToText());
    if (!item) continue;
    const std::string name = settings::TrimSpaces(item->name);
    const std::string key = settings::LowerCase(name);
    // The received name belongs to the file item before it: it becomes
    // that attachment's originPath, never an element of its own (a header
    // field of that name comes as X-Header-Filename).
    if (key == "filename") continue;
    if (IsExcluded(exclusionText_, key)) continue;
    // A header field whose name no element can have (X-Weird(1), or a name
    // the diary's encoding cannot write) is left out of the entry rather
    // than keep the writer's whole mail out of the diary.
    if (!CanNameElement(diary::FieldName(headerPrefix_, name))) {
      leftOut_.push_back(name);
      continue;
    }
    if (key == diary::kFileItem) {
      AddAttachment(name, item->value, ReceivedName(items, i), entry);
      continue;
    }
    entry.AddItem(name, key == diary::kBodyItem ? ConvertBodyLineBreaks(item->value) : item->value);
  }
}

bool BatchConversion::CanNameElement(const std::string& name) {
  auto [known, fresh] = elementNames_.try_emplace(name, false);
  if (!fresh) return known->second;
  // Every element name must have a code in the diary's encoding, or the
  // whole diary could not be saved.
  const std::string& encoding = diary_->encoding();
  bool can = encoding.empty() || xml::CanEncode(name, encoding);
  // What a name may be is the document's own rule: asked of it, not
  // copied here.
  if (can) {
    try {
      doc_->Call("CreateElement", {Variant(name)});
    } catch (const automation::Error&) {
      can = false;
    }
  }
  known->second = can;
  return can;
}

void BatchConversion::AddAttachment(const std::string& name, const std::string& value,
                                    const std::string& receivedName, diary::EntryBuilder& entry) {
  const std::string source = settings::TrimSpaces(value);
  CheckUnpackedAttachment(source, settings_.unpackFolder);
  const std::string fileName = FileNameOfPath(source);
  const std::string stored = PublishedName(fileName);
  // A name that anything holds already (a file left by someone, a folder,
  // a link that points nowhere) is never replaced nor followed: the next
  // number is taken. So also for the staging name of the number, in a
  // folder that others may write to.
  int32_t number = numbers_.Take();
  while (Occupied(settings_.publishedFolder / diary::AttachmentText(number, stored)) ||
         Occupied(StagedAttachment(settings_.unpackFolder, number)))
    number = numbers_.Take();
  const std::string text = diary::AttachmentText(number, stored);
  // Out of the way of the next mail of the batch, whose pictures may have
  // the same names: the component would unpack them under other names, and
  // the entry would depend on what else came in the batch. A second item
  // that names the same file finds it gone and fails its mail.
  const fs::path staged = StagedAttachment(settings_.unpackFolder, number);
  filesystem::MoveFileNoReplace(source, staged, false);  // flushed before the record names it
  record_.moves.push_back(
      {record_.mails.size(), staged.string(), (settings_.publishedFolder / text).string()});
  // originPath is the name as received; a component that gives none leaves
  // the name of the unpacked file.
  const std::string origin = receivedName.empty() ? fileName : FileNameOfPath(receivedName);
  entry.AddAttachment(name, text, origin.empty() ? fileName : origin);
}

void BatchConversion::GiveBack(size_t fromMove) {
  // Unpacked files of entries that will not be written are not needed:
  // reading the mail again unpacks them again.
  for (size_t i = fromMove; i < record_.moves.size(); ++i) {
    std::error_code ec;
    fs::remove(record_.moves[i].source, ec);
  }
  record_.moves.resize(fromMove);
}

bool BatchConversion::Commit() {
  ForThePass([&] { diary_->Render(); });  // the new file's identity, for the record
  record_.before = diary_->before();
  record_.after = diary_->after();
  record_.counterAfter = numbers_.next();
  const fs::path recordFile = BatchRecordFile(settings_.mailFolder);
  const bool withRecord = !record_.mails.empty();
  // The staged attachments, moved without a flush each, are on disk before
  // the record names them.
  if (!record_.moves.empty()) filesystem::SyncPath(settings_.unpackFolder);
  if (withRecord) WriteBatchRecord(recordFile, record_);
  At(BatchPoint::RecordWritten);

  // The counter first: if the diary save fails or the process dies, the
  // numbers stay used and are never handed out twice.
  form_.SetLabelCaption(settings::label::AttachFileID, std::to_string(numbers_.next()));
  settings::StoreAttachmentCounter(form_);
  At(BatchPoint::CounterStored);

  // The published pictures' web sizes are noted as due before the save, so
  // that a pass cut short after it leaves them to the next one.
  if (accepted_ && !record_.moves.empty()) {
    std::vector<fs::path> published;
    for (const auto& move : record_.moves) published.push_back(move.target);
    NoteWebSizesPending(published);
  }
  ForThePass([&] {
    if (accepted_) filesystem::WriteFileAtomically(FeedPendingFile(), settings_.diary + "\n");
    // Our own file without new entries is already what a save would write;
    // one that another writer changed since the batch read it is not saved
    // over: the record then finds none of the entries in it, and the mails
    // wait for the next pass, which appends them to the changed file.
    if (accepted_ || !diary_->fast()) diary_->Save(numbers_.highest());
  });
  if (accepted_) recent_.Save(RecentMailFile());
  At(BatchPoint::DiarySaved);

  if (withRecord)
    FinishBatch(
        recordFile, record_, [](const BatchMail&) { return true; }, hooks_);
  // Never raises: a picture without copies shows as the original.
  MakePendingWebSizes(settings_.publishedFolder);
  for (const auto& mail : recorded_) {
    report_.Recorded(mail.mailId);
    report_.LeftOut(mail.file, mail.mailId, mail.leftOut);
    report_.Noted(mail.file, mail.mailId, mail.note);
  }
  if (exhausted_) throw *exhausted_;
  return accepted_;
}

}  // namespace

bool Program::ImportMail(automation::Object& mailComponent, automation::Object& library,
                         const automation::Variant& batch) {
  std::vector<std::string> paths;
  for (const Variant& element : batch.AsArray()) paths.push_back(element.ToText());
  BatchConversion conversion(form_, extra_, mailComponent, library, headerPrefix_, hooks_,
                             *report_);
  conversion.Open(paths);
  try {
    for (const auto& path : paths)
      if (!conversion.Convert(path)) break;
  } catch (...) {
    conversion.Abandon();
    throw;
  }
  return conversion.Commit();
}

}  // namespace intake
