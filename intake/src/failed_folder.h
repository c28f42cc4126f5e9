// The folder "failed" in the mail folder: a mail that gives no entry goes
// there with a text file that says why, and what the writer can do. A mail
// moved back from it into the mail folder, while its reason text is still
// there, is tried again (mail_folder.h).
#pragma once

#include <filesystem>
#include <string>

namespace intake {

inline constexpr const char* kFailedFolderName = "failed";
inline constexpr const char* kReasonSuffix = ".reason.txt";

// <mail folder>/failed.
std::filesystem::path FailedFolder(const std::filesystem::path& mailFolder);
// The reason text of a failed mail of that file name: failed/<name>.reason.txt.
std::filesystem::path ReasonFile(const std::filesystem::path& mailFolder, const std::string& name);

// Moves the mail file there (made 0700, for this account alone) under a name
// that neither a mail nor a reason text uses yet, after its reason text,
// and forgets it as received. Returns the mail's new path. Raises PassStop
// when the folder or the text cannot be made.
std::filesystem::path MoveToFailed(const std::filesystem::path& mailFolder,
                                   const std::filesystem::path& mailFile, const std::string& reason,
                                   const std::string& advice);

}  // namespace intake
