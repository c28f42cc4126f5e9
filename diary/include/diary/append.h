// Appending one batch of entries to a diary: the file is opened at the
// start, the batch appends its entries to the root, and the new file is
// saved whole in one step.
//
// Each batch only appends, so the new file is the old one with the batch's
// entries before the root's end tag. When the file on disk is the one this
// program saved last (the caller recorded its stamp after that save: the
// same file, size and times, and the same last bytes), the batch's
// document holds only the template and its new entries, and the new file
// is the old bytes with those entries' text put in: the same bytes a load
// of the whole file, the appends and a save would give, without parsing
// 100,000 old entries and without reading them: only the first and last
// bytes are read at the start, and the save has the kernel copy the old
// bytes from the still open file (a clone where the file system shares
// blocks). A record of the older kind (size and checksum of the whole file)
// is still taken: the file is then read once for its checksum.
// Any other file (written by someone else, or not the recorded one) is read
// as a stream into the form a load and a save would give it, and appended
// to the same way; only a file that this cannot handle (a document type, a
// root of another name, another declaration) is loaded whole.
//
// Whichever way, the batch's entries are written for strict Shift_JIS
// readers (xml::ShiftJisReaders::kStrict), as the feed is: what JIS X 0208
// lacks goes as character references, so that other programs read the
// diary too. The old entries keep the bytes they had, or, read as a stream
// or loaded whole, those a save of the loaded document gives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automation/object.h"
#include "diary/identity.h"

namespace diary {

// The highest MailID or attachment number that the text of a diary names,
// or -1. It reads the form this program writes (<MailID>n</MailID>, and
// originPath="..">n.name); numbers written in any other form are not seen.
int32_t HighestNumberIn(std::string_view diaryText);

// True when the diary text holds the entry with this MailID.
bool HoldsMailId(std::string_view diaryText, int32_t mailId);

// What the program recorded after its last save of a diary.
struct LastWrite {
  // Size and checksum of the whole saved file: the older record, read when
  // there is no stamp.
  FileIdentity identity;
  int32_t highestNumber = -1;      // the highest MailID or attachment number in it
  std::optional<FileStamp> stamp;  // the saved file, taken after its rename
};

// A diary's bytes told by their size and the checksum of their end (the
// last kStampTail bytes, all of a smaller file): what the batch record
// holds of the diary before and after a batch, enough to tell the two apart
// (the entries go at the end) without reading the file whole.
FileIdentity EndIdentityOf(std::string_view bytes);
inline FileIdentity EndIdentityOf(const FileStamp& stamp) {
  return {stamp.size, stamp.tailChecksum};
}

struct AppendOptions {
  // A diary someone else wrote is read as a stream and appended to in the
  // form a load and a save give; off, it is loaded whole (for holding the
  // two against each other).
  bool streamForeign = true;
  // The pieces the program's own diary is read and copied in.
  size_t chunkSize = 1 << 20;
  // The feed's checkpoint of this diary (ReadOptions::checkpoint in
  // reader.h), if any: a save that keeps the bytes it vouches for hands it
  // on to the new file, whose feed then reads only what is new.
  std::filesystem::path checkpoint;
};

class Batch {
 public:
  // `doc` is a new "Microsoft.XMLDom" document with async false.
  Batch(automation::ObjectPtr doc, std::filesystem::path diary);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Loads the diary, or the template when there is none. `lastWrite` is
  // what was recorded after the program's last save of this file, if
  // anything. Raises a clear error for a diary that cannot be parsed: it is
  // never overwritten.
  void Open(const std::optional<LastWrite>& lastWrite, AppendOptions options = {});

  // The element that the batch's entries are appended to.
  automation::ObjectPtr Root();
  // The file as it was before the batch (EndIdentityOf); none when it did
  // not exist.
  const std::optional<FileIdentity>& before() const { return before_; }
  // True when the file is the recorded last write: it is appended to as
  // bytes, and a batch without entries leaves it as it is.
  bool fast() const { return own_; }
  // The encoding the diary is written in ("" for UTF-8): element names must
  // have a code in it.
  const std::string& encoding() const { return encoding_; }
  // The highest number the diary names, -1 for none.
  int32_t highestNumber() const { return highestNumber_; }

  // Works out the bytes the file holds after the batch, and their identity.
  // Call after the appends; a second call does nothing.
  void Render();
  // The end identity of the rendered bytes (EndIdentityOf).
  const FileIdentity& after() const { return after_; }
  // The rendered bytes, when they are held: not on the fast path, whose old
  // bytes stay in the file until Save copies them.
  const std::string& RenderedText() const;
  // On the fast path, after Render: where the batch's entries begin in the
  // new file, and their bytes (none for a batch without entries). Nothing
  // off the fast path, where RenderedText holds the whole new file.
  struct AppendedPart {
    uint64_t offset = 0;
    std::string_view bytes;
  };
  std::optional<AppendedPart> Appended() const;
  // Saves the rendered bytes in one step. Raises on failure, leaving the
  // old file; on the fast path also when the file is no longer the one
  // opened (another writer changed or replaced it meanwhile), which is
  // never overwritten.
  void Save();
  // The stamp of the file the save put in place, taken after the rename;
  // none before a save, or when it could not be taken.
  const std::optional<FileStamp>& saved() const { return saved_; }
  const std::filesystem::path& path() const { return diary_; }

 private:
  bool OpenOwn(const LastWrite& state);
  void SaveOwn();
  void CarryCheckpoint();
  void ExpectUnchangedSinceOpen();
  bool AppendsTo(std::string_view old);
  std::string TemplateDeclaration();
  std::string RenderDocument();
  std::string RenderLoaded();
  void DropLoneWhiteSpace(automation::Object& root);
  std::string EncodingOfDeclaration();
  automation::ObjectPtr doc_;
  std::filesystem::path diary_;
  std::optional<FileIdentity> before_;
  bool own_ = false;            // the recorded last write
  bool splice_ = false;         // the new bytes are the old ones with the entries put in
  int32_t loadedChildren_ = 0;  // loaded whole: the root's children before the batch
  int32_t highestNumber_ = -1;
  std::string encoding_;
  size_t chunkSize_ = 1 << 20;
  std::filesystem::path checkpoint_;
  std::string old_;  // the old bytes (or those a load and a save give), until Render

  // The fast path keeps the file open, and of its bytes only those from the
  // place where the batch's entries go to the end.
  int fd_ = -1;
  std::string declaration_;
  uint64_t headSize_ = 0;
  std::string tail_;
  std::string newTail_;                       // what takes the tail's place in the new file
  size_t appendedIn_ = 0, appendedSize_ = 0;  // the batch's entries in newTail_

  // The file as it was opened, which the save must still find there.
  std::optional<FileStamp> opened_;
  // Its stamp cannot vouch for it (it changed within the clock's last
  // tick, where another change need not move its times): its bytes are
  // checked by their checksum instead, the head's (the fast path) or the
  // whole file's, as read at the start.
  bool unsettled_ = false;
  Checksum64Stream head_;
  std::optional<FileIdentity> whole_;

  bool rendered_ = false;
  std::string renderedText_;  // the new bytes, off the fast path
  FileIdentity after_;
  std::optional<FileStamp> saved_;
};

}  // namespace diary
