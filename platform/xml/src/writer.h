// Inside the document layer: the tree written as UTF-8 text, then in the
// declared encoding. Only the layer's own sources include this.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <utility>

// The layer's own, shared between its sources and not exported from the
// shared library: other code reaches the layer through include/ alone.
#pragma GCC visibility push(hidden)

namespace xml::internal {

class Writer {
 public:
  explicit Writer(std::string encoding) : encoding_(std::move(encoding)) {}

  void Document(xmlDocPtr doc, bool declared);

  // Writes a node and everything under it, without recursion: a tree built
  // by a script may be deeper than any stack.
  void Subtree(xmlNodePtr top);

  std::string& text() { return out_; }

 private:
  void Markup(std::string_view m);

  // Gives true when the node is an element with children, whose end tag
  // Close writes later.
  bool Open(xmlNodePtr n);

  void Close(xmlNodePtr n);

  std::string encoding_;
  std::string out_;
};

// The encoding Save writes a document in: the one its declaration names.
std::string EncodingOf(xmlDocPtr doc, bool declared);

// The bytes Save writes for a document: the declaration (when it has one),
// every top-level node, in the declared encoding. Raises when the document
// has no root element or its markup has characters the encoding lacks.
std::string Serialize(xmlDocPtr doc, bool declared);

}  // namespace xml::internal

#pragma GCC visibility pop
