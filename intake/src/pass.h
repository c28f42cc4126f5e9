// The pass's own machinery behind CheckMail and ImportMail: the settings a
// pass needs, the places in the prefix folder, the failed folder, the end of
// a batch and its recovery after a crash. Only intake and its tests include
// this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "automation/object.h"
#include "faults.h"
#include "intake/program.h"
#include "journal.h"
#include "mail_folder.h"
#include "settings/form.h"
#include "settings/store.h"

namespace mailauth {
struct SenderCheckSettings;
}

namespace intake {

// The settings a pass works with, read from the controls and checked before
// any mail is touched: the three folders must be folders this account can
// read and write, the diary must have a path, and POP3SenderCheck and
// POP3AuthServID must make a check that can work. Raises SettingFault.
struct PassSettings {
  std::filesystem::path mailFolder;       // BASP21TempDir
  std::filesystem::path unpackFolder;     // BASP21AttachFileTempDir
  std::filesystem::path publishedFolder;  // AttachFileDir
  std::string diary;                      // SaveXMLFile
  // The values beyond the window's, as start-up read them (Program::extra):
  // extra[settings::ExtraRow("POP3SenderCheck")].
  settings::ExtraSettings extra;
  static PassSettings Read(const settings::Form& form, const settings::ExtraSettings& extra);
};

// POP3SenderCheck and POP3AuthServID as the check of a listed sender takes
// them. PassSettings::Read raises the setting fault they may hold.
mailauth::SenderCheckSettings SenderCheckOf(const settings::ExtraSettings& extra);

// Texts the pass shows in Label16 (and on standard error).
inline constexpr std::string_view kBusyText =
    "別の Quillpost3 が受信処理中のため、今回の受信は見送りました";
inline constexpr std::string_view kStoppedText =
    "終了の指示を受けたため、書き込み中の分で受信を止めました";
std::string PassFailureText(const std::string& why);
std::string SettingFaultText(const std::string& why);
std::string FailedMailsText(int count, const std::filesystem::path& failedFolder);

// Files the pass keeps in the prefix folder.
std::filesystem::path DiaryStateFile();
// Present from the moment a batch is about to save new entries until the
// feed has been rebuilt, so that a pass cut short between the two still
// gets its feed from the next pass.
std::filesystem::path FeedPendingFile();
// What the last feed was built with (CreateRSSFile2's arguments), so that a
// pass that finds one of them changed builds the feed anew.
std::filesystem::path FeedRecordFile();

// The folder "failed" in the mail folder: the mail file goes there with a
// text file that says why it gave no entry and what the writer can do.
// Returns the mail's new path.
inline constexpr const char* kFailedFolderName = "failed";
inline constexpr const char* kReasonSuffix = ".reason.txt";
std::filesystem::path MoveToFailed(const std::filesystem::path& mailFolder,
                                   const std::filesystem::path& mailFile, const std::string& reason,
                                   const std::string& advice);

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
void FinishBatch(const std::filesystem::path& journalFile, const Journal& journal,
                 const std::function<bool(const JournalMail&)>& committed,
                 const PassHooks& hooks = {});

// Finishes the batch that a journal in the mail folder describes, if there
// is one: raises the stored counter to the journal's, decides from the
// diary which of its entries were saved, and calls FinishBatch. Gives the
// MailIDs of the batch's entries that the diary holds (when there are any,
// the feed must be rebuilt).
std::vector<int32_t> RecoverBatch(settings::Form& form, const std::filesystem::path& mailFolder,
                                  const PassHooks& hooks = {});

// Writes a pass's message to standard error, one line, with the program's name.
void ReportOnStandardError(const std::string& text);

}  // namespace intake
