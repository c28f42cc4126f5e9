// The pass's part in publishing pictures. What a photo tells besides its
// picture (where it was taken, the camera's serial number, the owner, a
// thumbnail of the uncropped original) is taken out of each attachment
// while it is still in the unpacking folder, before the entry that names it
// is saved: no unstripped file is ever in the published folder. The web
// sizes the page shows are made after the save, from the published file;
// nothing in the diary depends on them, so a pass cut short before they are
// made leaves them to the next pass.
#pragma once

#include <filesystem>
#include <vector>

namespace intake {

// Strips the attachments that one mail staged, unless `keepMetadata`
// (KeepPhotoMetadata is "1"): every file, whatever its extension, since a
// picture may come under any name. Raises MailFault when one of them is a
// picture that cannot be made safe: the mail fails and none of its files
// is published.
void StripStagedAttachments(const std::vector<std::filesystem::path>& staged, bool keepMetadata);

// Before the batch's save: adds the files the batch publishes to the note
// of the published files whose web sizes are still to be made
// (WebSizesPendingFile, state_files.h),
// so that a pass cut short before their copies are made leaves them to the
// next one.
void NoteWebSizesPending(const std::vector<std::filesystem::path>& published);

// Makes the copies of the noted files that need them (in the sized folder
// of `publishedFolder`), one line on standard error for each picture that
// gets none or whose copies failed, and keeps in the note only those that
// failed, for a later pass. Costs nothing without a note; never raises.
void MakePendingWebSizes(const std::filesystem::path& publishedFolder);

}  // namespace intake
