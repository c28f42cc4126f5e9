// The conversion of one batch of received mail files into diary entries.
//
// The entries are built in the diary document as they always were; what
// changed is the order of the effects on disk. Nothing leaves the mail
// folder before the diary that holds its entry is saved: the batch first
// writes its journal (which mail became which entry, which attachment goes
// where), stores the counter, saves the diary in one step, and only then
// moves the attachments and deletes the mail files. A crash at any point
// leaves the journal for the next pass to finish (batch.cpp).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "automation/create.h"
#include "conversion.h"
#include "diary_store.h"
#include "filesystem/fso.h"
#include "intake/program.h"
#include "pass.h"
#include "recent_mail.h"
#include "settings/memory_form.h"
#include "settings/settings.h"
#include "xml/text.h"

namespace intake {
namespace fs = std::filesystem;
using automation::ObjectPtr;
using automation::Variant;

namespace {

[[noreturn]] void Raise(int32_t code, const std::string& text) {
  throw automation::Error(code, text, "Quillpost3");
}

std::string Describe(const std::exception& e) {
  if (auto* a = dynamic_cast<const automation::Error*>(&e)) {
    std::string text = a->description();
    if (!a->source().empty()) text += " (" + a->source() + ")";
    return text;
  }
  return e.what();
}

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

// The sender test: with an allow-list, some From item must give one of its
// addresses, exactly.
bool SenderPasses(const automation::Array& items, const std::string& allowList,
                  const std::string& allowedText, automation::Object& letterwise) {
  if (allowList.empty()) return true;
  for (const auto& v : items) {
    auto item = SplitItem(v.ToText());
    if (!item || settings::LowerCase(item->name) != "from") continue;
    std::string address = letterwise.Call("NetGetMailAddress", {Variant(item->value)}).ToText();
    if (IsAllowedAddress(allowedText, address)) return true;
  }
  return false;
}

// Every element name of an entry must have a code in the diary's encoding,
// or the whole diary could not be saved; such a mail fails on its own.
void CheckElementName(const std::string& name, const std::string& encoding) {
  for (unsigned char c : name) {
    if (c < 0x80) continue;
    if (!encoding.empty() && !xml::CanEncode(name, encoding))
      Raise(automation::kInvalidArgument,
            "the element name \"" + name + "\" cannot be written in " + encoding);
    return;
  }
}

// The files that reading a failed mail unpacked: the mail itself is kept,
// and reading it again unpacks them again.
void RemoveUnpacked(const Variant& items, const std::string& attachTemp) {
  if (!items.IsArray() || attachTemp.empty()) return;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(attachTemp, ec);
  for (const Variant& v : items.AsArray()) {
    if (!v.IsText()) continue;
    auto item = SplitItem(v.AsText());
    if (!item || settings::LowerCase(TrimSpaces(item->name)) != "file") continue;
    const fs::path file = fs::weakly_canonical(TrimSpaces(item->value), ec);
    if (!ec && file.parent_path() == folder) fs::remove(file, ec);
  }
}

}  // namespace

bool Program::ImportMail(automation::Object& mailComponent, automation::Object& library,
                         const automation::Variant& batch) {
  const std::string diaryPath = form_.Text(8);
  const std::string noSaveMailHeader = form_.Text(11);
  const std::string allowList = form_.Text(12);
  const std::string attachTemp = form_.Text(5);
  const std::string attachDir = form_.Text(9);
  const std::string mailFolder = form_.Text(4);
  // Settings that cannot work stop the pass before any mail is touched.
  if (diaryPath.empty()) Raise(automation::kPathNotFound, "保存ファイル名(SaveXMLFile)が空です");
  if (mailFolder.empty())
    Raise(automation::kPathNotFound, "メール受信一時フォルダ(BASP21TempDir)が空です");

  auto letterwise = automation::CreateObject("Letterwise.Letterwise_Class");
  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  auto doc = automation::CreateObject("Microsoft.XMLDom");
  doc->Put("async", Variant(false));

  DiaryStore diary(doc, diaryPath, DiaryStateFile());
  diary.Open(*fso);
  ObjectPtr root = diary.Root();

  const std::string exclusionText = ExclusionText(noSaveMailHeader);
  const std::string allowedText = AllowedText(allowList);

  // The counter never goes back below a number the diary already names.
  int32_t counter =
      settings::IntegerValue(settings::LoadAttachmentCounter(form_, library)).value_or(0);
  if (diary.highestNumber() >= counter)
    counter = diary.highestNumber() == kLargestNumber ? kLargestNumber : diary.highestNumber() + 1;
  Numbers numbers(counter);

  RecentMail recent = RecentMail::Load(RecentMail::DefaultFile());
  Journal journal;
  journal.diary = diaryPath;
  bool accepted = false;
  std::optional<CounterExhausted> exhausted;
  auto exists = [&](const std::string& p) {
    return fso->Call("FileExists", {Variant(p)}).ToBool();
  };
  auto giveBack = [&](size_t fromMove) {
    // Unpacked files of entries that will not be written are not needed:
    // reading the mail again unpacks them again.
    for (size_t i = fromMove; i < journal.moves.size(); ++i) {
      std::error_code ec;
      fs::remove(journal.moves[i].source, ec);
    }
    journal.moves.resize(fromMove);
  };

  try {
    for (const Variant& element : batch.AsArray()) {
      const std::string path = element.ToText();
      if (!exists(path)) continue;  // finished by an earlier batch

      // A copy of a mail recorded lately (the server brought it again) is
      // deleted like a rejected one.
      const FileIdentity content = IdentityOf(filesystem::ReadWholeFile(path));
      if (recent.Contains(content)) {
        journal.mails.push_back({path, false, 0, content});
        continue;
      }

      const int32_t firstNumber = numbers.next();
      const size_t firstMove = journal.moves.size();
      ObjectPtr entry;
      Variant items;
      try {
        items = mailComponent.Call("ReadMail", {Variant(path), Variant(""), Variant(attachTemp)});
        if (!items.IsArray() ||
            !SenderPasses(items.AsArray(), allowList, allowedText, *letterwise)) {
          journal.mails.push_back({path, false, 0, content});
          continue;
        }

        entry = doc->Call("CreateElement", {Variant("MailMessage")}).AsObject();
        root->Call("appendChild", {Variant(entry)});
        for (const Variant& v : items.AsArray()) {
          auto item = SplitItem(v.ToText());
          if (!item) continue;
          const std::string name = TrimSpaces(item->name);
          const std::string key = settings::LowerCase(name);
          if (IsExcluded(exclusionText, key)) continue;
          if (key == "file") {
            const std::string source = TrimSpaces(item->value);
            const std::string fileName = FileNameOfPath(source);
            if (attachDir.empty())
              Raise(automation::kPathNotFound,
                    "添付ファイル保存ディレクトリ(AttachFileDir)が空です");
            if (!exists(source))
              Raise(automation::kFileNotFound, "unpacked attachment not found: " + source);
            // A name left by someone else is never replaced: the next free
            // number is taken.
            int32_t number = numbers.Take();
            std::string target = attachDir + "/" + AttachmentName(number, fileName);
            while (exists(target)) {
              number = numbers.Take();
              target = attachDir + "/" + AttachmentName(number, fileName);
            }
            CheckElementName(headerPrefix_ + name, diary.encoding());
            journal.moves.push_back({journal.mails.size(), source, target});
            auto element = doc->Call("CreateElement", {Variant(headerPrefix_ + name)}).AsObject();
            entry->Call("appendChild", {Variant(element)});
            element->Call("appendChild", {doc->Call("createTextNode",
                                                    {Variant(AttachmentName(number, fileName))})});
            auto attribute = doc->Call("createAttribute", {Variant("originPath")}).AsObject();
            element->Get("Attributes").AsObject()->Call("SetNamedItem", {Variant(attribute)});
            attribute->Call("appendChild", {doc->Call("createTextNode", {Variant(fileName)})});
            continue;
          }
          CheckElementName(headerPrefix_ + name, diary.encoding());
          const std::string value =
              key == "body" ? ConvertBodyLineBreaks(item->value) : item->value;
          library.Call("WriteXMLSub", {Variant(doc), Variant(entry), Variant(headerPrefix_ + name),
                                       Variant(value)});
        }
        Variant now =
            letterwise->Call("DateDecode", {Variant(automation::Date::Now()), Variant(3)});
        library.Call("WriteXMLSub", {Variant(doc), Variant(entry), Variant("RcvTime"), now});
        const int32_t mailId = numbers.Take();
        library.Call("WriteXMLSub", {Variant(doc), Variant(entry), Variant("MailID"),
                                     Variant(std::to_string(mailId))});
        journal.mails.push_back({path, true, mailId, content});
        recent.Add(content);  // also against a second copy in this batch
        accepted = true;
      } catch (const CounterExhausted& e) {
        // Not the mail's fault: it waits, with the rest of the batch.
        if (entry) root->Call("removeChild", {Variant(entry)});
        numbers.Reset(firstNumber);
        giveBack(firstMove);
        exhausted = e;
        break;
      } catch (const settings::ProgramEnded&) {
        throw;
      } catch (const std::exception& e) {
        // This mail gives no entry; the others of the batch go on.
        if (entry) root->Call("removeChild", {Variant(entry)});
        numbers.Reset(firstNumber);
        giveBack(firstMove);
        RemoveUnpacked(items, attachTemp);
        MoveToFailed(mailFolder, path, Describe(e));
      }
    }
  } catch (...) {
    giveBack(0);
    throw;
  }

  diary.Render();  // the new file's bytes and identity, for the journal
  journal.before = diary.before();
  journal.after = diary.after();
  journal.counterAfter = numbers.next();
  const fs::path journalFile = JournalPath(mailFolder);
  const bool journaled = !journal.mails.empty();
  if (journaled) WriteJournal(journalFile, journal);
  AtBatchPoint(BatchPoint::JournalWritten);

  // The counter first: if the diary save fails or the process dies, the
  // numbers stay used and are never handed out twice.
  form_.SetLabelCaption(14, std::to_string(numbers.next()));
  settings::StoreAttachmentCounter(form_);
  AtBatchPoint(BatchPoint::CounterStored);

  if (accepted) filesystem::WriteFileAtomically(FeedPendingFile(), diaryPath + "\n");
  // Our own file without new entries is already what a save would write.
  if (accepted || !diary.fast()) diary.Save(numbers.highest());
  if (accepted) recent.Save(RecentMail::DefaultFile());
  AtBatchPoint(BatchPoint::DiarySaved);

  if (journaled) FinishBatch(*fso, journalFile, journal, [](const JournalMail&) { return true; });
  if (exhausted) throw *exhausted;
  return accepted;
}

}  // namespace intake
