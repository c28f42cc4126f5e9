// Building one entry of the diary in the caller's document object model,
// with the element names of format.h and in the order the format gives:
// the item elements, each attachment at the place of its file item, then
// RcvTime, then MailID.
//
// Every element that holds one text is written by the library's
// WriteXMLSub, which also decides what stands for an empty text; the caller
// passes it in as `write`, so that the diary, which the library itself
// reads and writes, does not reach up to the library. Only the attachment
// element, which carries its originPath attribute, is made here from the
// document's own calls.
//
// What goes into an entry (which items are kept, their values, the numbers,
// where an attachment is published) is the caller's to decide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "automation/object.h"

namespace diary {

// Appends to `parent` an element `name` holding `text`, its nodes made by
// `document`: WriteXMLSub of a library object.
using WriteTextElement =
    std::function<void(const automation::ObjectPtr& document, const automation::ObjectPtr& parent,
                       const std::string& name, const std::string& text)>;

class EntryBuilder {
 public:
  // Creates the entry element with `document` and appends it at the end of
  // `root`, before any field is added to it. `headerPrefix` starts the
  // name of every item element.
  EntryBuilder(automation::ObjectPtr document, const automation::ObjectPtr& root,
               std::string headerPrefix, WriteTextElement write);

  // The entry element, as appended to the root.
  const automation::ObjectPtr& element() const { return entry_; }

  // The element of a mail item (its name trimmed, its case as given),
  // holding `value` as it is.
  void AddItem(std::string_view itemName, const std::string& value);
  // The element of an attachment's file item: its text is the stored name
  // (AttachmentText), its originPath the file name the mail gave.
  void AddAttachment(std::string_view itemName, const std::string& storedName,
                     const std::string& originPath);
  // The time the entry was recorded, as the date helper wrote it.
  void AddReceivedTime(const std::string& text);
  // The entry's number; the last field.
  void AddMailId(int32_t mailId);

 private:
  automation::ObjectPtr document_;
  automation::ObjectPtr entry_;
  std::string headerPrefix_;
  WriteTextElement write_;
};

}  // namespace diary
