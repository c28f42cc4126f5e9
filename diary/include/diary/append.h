// Appending one batch of entries to a diary: the file is loaded at the
// start, the batch appends its entries to the root, and the new file is
// saved whole in one step.
//
// Each batch only appends, so the new file is the old one with the batch's
// entries before the root's end tag. When the file on disk is byte for byte
// the one this program saved last (the caller recorded its size and
// checksum after that save), the batch's document holds only the template
// and its new entries, and the new file is the old bytes with those
// entries' text put in: the same bytes a load of the whole file, the
// appends and a save would give, without parsing 100,000 old entries. Any
// other file (written by someone else, or not the recorded one) is read as
// a stream into the form a load and a save would give it, and appended to
// the same way; only a file that this cannot handle (a document type, a
// root of another name, another declaration) is loaded whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "automation/object.h"
#include "diary/identity.h"

namespace diary {

// The highest MailID or attachment number that the text of a diary names,
// or -1. It reads the form this program writes (<MailID>n</MailID>, and
// originPath="..">n.name); numbers written in any other form are not seen.
int32_t HighestNumberIn(std::string_view diaryText);

// True when the diary text holds the entry with this MailID.
bool HoldsMailId(std::string_view diaryText, int32_t mailId);

// The encoding named by the declaration at the start of a document's text.
std::string DeclaredEncodingOf(std::string_view text);

// Splices the root content of `rendered` (a saved document with the same
// declaration and the root "xmldocument") in front of the root's end of
// `old`. nullopt when either text is not of that form. `kept`, if given,
// receives how many leading bytes of `old` the result keeps as they were.
std::optional<std::string> SpliceEntries(std::string old, std::string_view rendered,
                                         size_t* kept = nullptr);

// What the program recorded after its last save of a diary.
struct LastWrite {
  FileIdentity identity;       // size and checksum of the saved file
  int32_t highestNumber = -1;  // the highest MailID or attachment number in it
};

struct AppendOptions {
  // A diary someone else wrote is read as a stream and appended to in the
  // form a load and a save give; off, it is loaded whole (for holding the
  // two against each other).
  bool streamForeign = true;
};

class Batch {
 public:
  // `doc` is a new "Microsoft.XMLDom" document with async false.
  Batch(automation::ObjectPtr doc, std::filesystem::path diary);

  // Loads the diary, or the template when there is none. `lastWrite` is
  // what was recorded after the program's last save of this file, if
  // anything. Raises a clear error for a diary that cannot be parsed: it is
  // never overwritten.
  void Open(const std::optional<LastWrite>& lastWrite, AppendOptions options = {});

  // The element that the batch's entries are appended to.
  automation::ObjectPtr Root();
  // The file as it was before the batch; none when it did not exist.
  const std::optional<FileIdentity>& before() const { return before_; }
  // True when the file is the recorded last write: it is appended to as
  // bytes, and a batch without entries leaves it as it is.
  bool fast() const { return own_; }
  // The encoding the diary is written in ("" for UTF-8): element names must
  // have a code in it.
  const std::string& encoding() const { return encoding_; }
  // The highest number the diary names, -1 for none.
  int32_t highestNumber() const { return highestNumber_; }

  // The bytes the file holds after the batch. Call once, after the appends.
  const std::string& Render();
  // The identity of the rendered bytes.
  const FileIdentity& after() const { return after_; }
  // Saves the rendered bytes in one step. Raises on failure, leaving the
  // old file.
  void Save();
  const std::filesystem::path& path() const { return diary_; }

 private:
  bool AppendsTo(const std::string& old);
  std::string RenderDocument();
  std::string EncodingOfDeclaration();
  automation::ObjectPtr doc_;
  std::filesystem::path diary_;
  std::optional<FileIdentity> before_;
  bool own_ = false;     // the recorded last write
  bool splice_ = false;  // the new bytes are old_ with the entries put in
  int32_t highestNumber_ = -1;
  std::string encoding_;
  std::string old_;  // the old bytes (or those a load and a save give), until Render
  // The checksum of the old bytes up to the root's end tag, where the
  // batch's entries go: the new file's checksum goes on from there instead
  // of running over the whole diary again.
  std::optional<Checksum64Stream> head_;
  size_t headSize_ = 0;
  std::optional<std::string> rendered_;
  FileIdentity after_;
};

}  // namespace diary
