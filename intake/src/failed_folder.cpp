#include "failed_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attachment.h"
#include "faults.h"
#include "filesystem/fso.h"
#include "mail_folder.h"
#include "report.h"

namespace intake {
namespace fs = std::filesystem;

fs::path FailedFolder(const fs::path& mailFolder) { return mailFolder / kFailedFolderName; }

fs::path ReasonFile(const fs::path& mailFolder, const std::string& name) {
  return FailedFolder(mailFolder) / (name + kReasonSuffix);
}

fs::path MoveToFailed(const fs::path& mailFolder, const fs::path& mailFile,
                      const std::string& reason, const std::string& advice) {
  // Whole mails with other people's addresses, and why they failed: for
  // this account's eyes only, whatever the mail folder allows others.
  const fs::path failed = FailedFolder(mailFolder);
  ::mkdir(failed.c_str(), 0700);
  if (!fs::is_directory(fs::symlink_status(failed)))
    throw PassStop(automation::kPathNotFound, "cannot create the folder " + failed.string());
  // A name that neither the mail nor its reason text uses yet.
  const std::string base = mailFile.filename().string();
  fs::path target, reasonFile;
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    target = failed / name;
    reasonFile = ReasonFile(mailFolder, name);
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

}  // namespace intake
