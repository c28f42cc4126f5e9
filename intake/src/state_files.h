// The intake's state: every file the program keeps beside the hive in the
// prefix folder, and the batch record it keeps in the mail folder, named
// here and nowhere else; the one rule for a field of their line records;
// and the clean-up of what a killed pass left half written. What each file
// holds is told where it is read and written (named with each). The names
// are also names on disk that stored installations rely on: none changes.
// (The library and the notice mail keep their own there: the feed's
// checkpoint Quillpost3.feed-scan, and Quillpost3.notice with its lock.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace intake {

// In the prefix folder:
// The diary as the program's last save left it (diary_store.h).
std::filesystem::path DiaryStateFile();  // Quillpost3.diary-state
// Present from the moment a batch is about to save new entries until the
// feed has been rebuilt, so that a pass cut short between the two still
// gets its feed from the next pass.
std::filesystem::path FeedPendingFile();  // Quillpost3.feed-pending
// What the last feed was built with (CreateRSSFile2's arguments), so that a
// pass that finds one of them changed builds the feed anew.
std::filesystem::path FeedRecordFile();  // Quillpost3.feed-built
// The receiver's own mail files that wait (mail_folder.h).
std::filesystem::path ReceivedRecordFile();  // Quillpost3.received
// The mails moved back from the failed folder (mail_folder.h).
std::filesystem::path VouchedRecordFile();  // Quillpost3.vouched
// What the mail folder held before a receive (mail_folder.h).
std::filesystem::path ReceivingMarkerFile();  // Quillpost3.receiving
// What the unpacking folder held before a mail was read (attachment.h).
std::filesystem::path UnpackingMarkerFile();  // Quillpost3.unpacking
// The mails recorded lately, by size and checksum (recent_mail.h).
std::filesystem::path RecentMailFile();  // Quillpost3.recent-mail
// The published files whose web sizes are still to be made
// (pictures_step.h).
std::filesystem::path WebSizesPendingFile();  // Quillpost3.sizes-pending
// The lock held for a whole pass (pass_lock.h).
std::filesystem::path PassLockFile();  // Quillpost3.pass.lock
// The feed's checkpoint, which the library keeps (diary/reader.h) and a
// save of the diary hands on to the new file (diary/append.h).
std::filesystem::path FeedCheckpointFile();  // Quillpost3.feed-scan
// The diary's months and where their entries stand, for the display page
// (diary/month_index.h).
std::filesystem::path MonthIndexFile();  // Quillpost3.month-index

// In the mail folder: the batch record (batch_record.h). The name starts
// with a dot, so it is never taken for a received mail.
inline constexpr const char* kBatchRecordName = ".quillpost3-batch";
std::filesystem::path BatchRecordFile(const std::filesystem::path& mailFolder);

// A field of a line record: "%", tab, CR and LF written as %XX, so that a
// path that holds them stays one field on one line.
std::string EscapeField(std::string_view text);
// Raises automation::Error for a bad escape.
std::string UnescapeField(std::string_view text);

// Removes the temporary files that a killed pass left half written (those
// of the batch record, of the diary and of every file in the prefix folder
// above): only files of a process that is gone, named as
// filesystem::WriteFileAtomically names them (filesystem::
// RemoveStaleTemporaries).
void CleanLeftovers(const std::filesystem::path& mailFolder, const std::filesystem::path& diary);

}  // namespace intake
