// The pass's own machinery behind CheckMail and ImportMail: the mail folder,
// the journal's finishing and recovery, the places in the prefix folder, and
// the texts a pass shows. Only intake and its tests include this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/object.h"
#include "journal.h"
#include "settings/form.h"

namespace intake {

// The counter has reached the largest 32-bit number: no number is left for
// the next attachment or entry, and the pass stops.
inline constexpr int32_t kLargestNumber = 2147483647;
class CounterExhausted : public automation::Error {
 public:
  CounterExhausted();
};

// Texts the pass shows in Label16 (and on standard error).
inline constexpr std::string_view kBusyText =
    "別の Quillpost3 が受信処理中のため、今回の受信は見送りました";
std::string PassFailureText(const std::string& why);

// Files the pass keeps in the prefix folder.
std::filesystem::path DiaryStateFile();
// Present from the moment a batch is about to save new entries until the
// feed has been rebuilt, so that a pass cut short between the two still
// gets its feed from the next pass.
std::filesystem::path FeedPendingFile();

// Received mail files that wait in the folder from an earlier pass, oldest
// first: regular files whose names do not start with a dot.
std::vector<std::string> WaitingMailFiles(const std::filesystem::path& mailFolder);

// The folder "failed" in the mail folder: the mail file goes there with a
// text file that says why it gave no entry. Returns the mail's new path.
inline constexpr const char* kFailedFolderName = "failed";
std::filesystem::path MoveToFailed(const std::filesystem::path& mailFolder,
                                   const std::filesystem::path& mailFile,
                                   const std::string& reason);

// Removes the temporary files that a killed pass left half written (the
// journal's, the diary's and those of the pass's files in the prefix
// folder): only files of a process that is gone, named as
// filesystem::WriteFileAtomically names them.
void CleanLeftovers(const std::filesystem::path& mailFolder, const std::filesystem::path& diary);

// Ends a batch whose diary has been saved, or finishes one after a crash:
// moves the attachments of the entries that `committed` says are in the
// diary, deletes their mail files and those of rejected mail, gives back
// (deletes) the unpacked attachments of entries that are not, and removes
// the journal. Safe to run again at any point.
void FinishBatch(automation::Object& fso, const std::filesystem::path& journalFile,
                 const Journal& journal, const std::function<bool(const JournalMail&)>& committed);

// Finishes the batch that a journal in the mail folder describes, if there
// is one: raises the stored counter to the journal's, decides from the
// diary which of its entries were saved, and calls FinishBatch. True when
// the diary holds entries of that batch (the feed must then be rebuilt).
bool RecoverBatch(settings::Form& form, const std::filesystem::path& mailFolder);

// Called after every batch of a pass, with the number of the batch (tests
// use it to deliver mail while a pass runs).
void SetAfterBatchHook(std::function<void(int)> hook);

// The steps of a batch's end, in their order. Tests stop a batch at each
// (by throwing from the hook) to see what a crash there leaves.
enum class BatchPoint { JournalWritten, CounterStored, DiarySaved, AttachmentsMoved, MailsDeleted };
void SetBatchPointHook(std::function<void(BatchPoint)> hook);
void AtBatchPoint(BatchPoint point);

// Writes a pass's message to standard error, one line, with the program's name.
void ReportOnStandardError(const std::string& text);

}  // namespace intake
