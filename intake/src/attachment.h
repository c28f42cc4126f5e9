// The attachment step's guards: what may be published, and under what name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace intake {

// A file item is moved only when its path, taken as written (no symlink
// followed, no ".." allowed to climb), names a regular file with one link
// directly inside the unpacking folder; the check opens it with O_NOFOLLOW.
// Raises MailFault with the reason otherwise.
void CheckUnpackedAttachment(const std::string& path, const std::filesystem::path& unpackFolder);

// Extensions that a web server runs or that a browser renders as active
// content, compared without case.
bool IsActiveExtension(std::string_view extension);

// The name an attachment is published under (after "<number>."): every
// dot that would start an active extension, anywhere in the name, becomes
// "_"; a name whose last extension was active, or that started with a dot,
// gets ".txt". So x.php.jpg gives x_php.jpg, index.php gives index_php.txt,
// .htaccess gives _htaccess.txt; a harmless name stays as it is.
std::string PublishedName(std::string_view fileName);

// Where an attachment of the batch waits, in the unpacking folder, between
// its entry's building and the move into the published folder. A number
// whose staging name anything holds already is not used.
std::filesystem::path StagedAttachment(const std::filesystem::path& unpackFolder, int32_t number);
// Removes the plain files of this account under staging names; anything
// else under such a name (a link, a folder, another account's file) stays.
void RemoveStagedAttachments(const std::filesystem::path& unpackFolder);

// Around the reading of one mail, until its attachments are staged: a
// marker of what the unpacking folder held, so that the files a read cut
// short had unpacked are removed by the next pass, first of all, and do
// not push the names of later attachments aside (UnpackingMarkerFile,
// state_files.h).
void RemoveInterruptedUnpacking(const std::filesystem::path& unpackFolder);

// True when anything at all is at the path: a file, a folder, a symlink,
// also one that points nowhere.
bool Occupied(const std::filesystem::path& path);

}  // namespace intake
