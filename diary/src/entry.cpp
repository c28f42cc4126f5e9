/*
 * Builds one diary entry inside an already open document. The constructor hangs an empty entry
 * element under the root at once, so the entry is in the tree before it has fields. The Add
 * methods then fill that element, either through the write callback or, for attachments, node by
 * node.
 */
#include "diary/entry.h"

#include <utility>

#include "diary/format.h"

namespace diary {
using automation::ObjectPtr;
using automation::Variant;

EntryBuilder::EntryBuilder(ObjectPtr document, const ObjectPtr& root, std::string headerPrefix,
                           WriteTextElement write)
    : document_(std::move(document)),
      headerPrefix_(std::move(headerPrefix)),
      write_(std::move(write)) {
  // The parameter `document` has been moved from by now, so only the member may be used here.
  entry_ = document_->Call("CreateElement", {Variant(kEntry)}).AsObject();
  root->Call("appendChild", {Variant(entry_)});
}

void EntryBuilder::AddItem(std::string_view itemName, const std::string& value) {
  write_(document_, entry_, FieldName(headerPrefix_, itemName), value);
}

// Built by hand because the attachment's element carries an attribute beside its text, for which
// write_ takes no argument.
void EntryBuilder::AddAttachment(std::string_view itemName, const std::string& storedName,
                                 const std::string& originPath) {
  auto element =
      document_->Call("CreateElement", {Variant(FieldName(headerPrefix_, itemName))}).AsObject();
  entry_->Call("appendChild", {Variant(element)});
  element->Call("appendChild", {document_->Call("createTextNode", {Variant(storedName)})});
  auto attribute = document_->Call("createAttribute", {Variant(kOriginPath)}).AsObject();
  element->Get("Attributes").AsObject()->Call("SetNamedItem", {Variant(attribute)});
  attribute->Call("appendChild", {document_->Call("createTextNode", {Variant(originPath)})});
}

void EntryBuilder::AddReceivedTime(const std::string& text) {
  write_(document_, entry_, std::string(kReceivedTime), text);
}

void EntryBuilder::AddMailId(int32_t mailId) {
  write_(document_, entry_, std::string(kMailId), std::to_string(mailId));
}

}  // namespace diary
