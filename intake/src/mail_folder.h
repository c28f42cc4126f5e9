// Which files in the mail folder (BASP21TempDir) are this program's to
// convert and delete. People keep other files there, and the folder may be
// the published one: only the receiver's own mail files are ever touched.
//
// A file is the receiver's own when it is a regular file (a symlink never
// is, and none is followed) and
//   - its path is in the received record: every path that RcvMail handed
//     back, or that was handed to ImportMail as a batch, is recorded before
//     it is converted and forgotten when its file is deleted or moved to the
//     failed folder; or
//   - a receive was cut short (the receiving marker is still there) and the
//     file appeared during it, with the name form the receiver gives its
//     files (yyyymmdd-hhmmss-nnnn.eml); or
//   - it was moved back from the failed folder to be tried again: the failed
//     folder still holds its reason text (<name>.reason.txt) under the same
//     name, and no mail of that name. The person who moved it back vouches
//     for it: its sender's authentication is not checked again.
// Everything else is left as it is, and one line per pass names it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "state_files.h"

namespace intake {

std::set<std::string> ReceivedFiles();
// Written in one step; only when something changes. A path forgotten is
// also no longer vouched for.
void RecordReceived(const std::vector<std::string>& paths);
void ForgetReceived(const std::vector<std::string>& paths);

// The mails moved back from the failed folder, recorded by ScanMailFolder
// as their reason texts go, until they are forgotten as received: the
// record outlives a pass that stops or crashes before the mail's turn.
std::set<std::string> VouchedFiles();
bool IsVouched(const std::set<std::string>& vouched, const std::string& path);

// A folder's names, written to a marker file before a step that adds files
// to it, and what appeared since (plain files only) when the step was cut
// short and the marker is still there. `durable`: flushed to disk.
void MarkFolder(const std::filesystem::path& marker, const std::filesystem::path& folder,
                bool durable);
std::vector<std::filesystem::path> AppearedSinceMark(const std::filesystem::path& marker,
                                                     const std::filesystem::path& folder);
void RemoveMark(const std::filesystem::path& marker);

// Written before a receive: which names the folder held. Removed once the
// receive's paths are recorded.
void MarkReceiving(const std::filesystem::path& mailFolder);
void ReceivingDone();
// After a receive that was cut short: records the files that appeared
// during it.
void AdoptInterruptedReceive(const std::filesystem::path& mailFolder);

// True for the name form the receiver gives the files it saves.
bool HasReceivedName(const std::string& name);

struct MailFolderScan {
  std::vector<std::string> waiting;  // own mail files, oldest first (full paths)
  std::vector<std::string> foreign;  // names of everything else left alone
};
// Lists the folder without following a symlink; mails moved back from the
// failed folder are recorded as received and as vouched for (and their old
// reason text removed) on the way.
// Raises automation::Error when the folder cannot be read.
MailFolderScan ScanMailFolder(const std::filesystem::path& mailFolder);
// The paths ordered by the time their files were last written, oldest
// first; files of the same time keep their order. Mail is converted in the
// order it was saved, which is the server's, also for files a receive cut
// short left for the next one to put in place.
std::vector<std::string> InWrittenOrder(std::vector<std::string> paths);

// ScanMailFolder's waiting files.
std::vector<std::string> WaitingMailFiles(const std::filesystem::path& mailFolder);

// True when the path names a regular file, without following a symlink.
bool IsPlainFile(const std::filesystem::path& path);

}  // namespace intake
