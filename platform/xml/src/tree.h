// Inside the document layer: one libxml2 document with everything made for
// it, and the steps on its nodes that the node objects and the document
// share. Only the layer's own sources include this.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

// The layer's own, shared between its sources and not exported from the
// shared library: other code reaches the layer through include/ alone.
#pragma GCC visibility push(hidden)

namespace xml::internal {

inline std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
inline const xmlChar* X(const std::string& s) {
  return reinterpret_cast<const xmlChar*>(s.c_str());
}

// Raises the document's error for a step it cannot take.
[[noreturn]] void Fail(const std::string& what);

// One libxml2 document with everything made for it. Node objects share it,
// so the document lives as long as any of them does. Nodes that were made
// but never put into the tree, or taken out of it, are kept in `loose` and
// freed with the document.

struct Tree {
  xmlDocPtr doc;
  bool declared;  // the document has an XML declaration (node 0 of childNodes)
  std::unordered_set<xmlNodePtr> loose;
  uint64_t version = 0;  // changes whenever the tree does, for child lists

  Tree(xmlDocPtr d, bool decl) : doc(d), declared(decl) {}
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  xmlNodePtr DocNode() const { return reinterpret_cast<xmlNodePtr>(doc); }
};
using TreePtr = std::shared_ptr<Tree>;

TreePtr EmptyTree();

// Helpers on libxml2 nodes.

inline bool IsAttribute(const xmlNode* n) { return n->type == XML_ATTRIBUTE_NODE; }

std::string QualifiedName(const xmlNode* n);
std::string NodeName(const xmlNode* n);
int32_t NodeType(const xmlNode* n);
std::string Content(const xmlNode* n);
bool HasValue(const xmlNode* n);
bool IsWhiteSpaceText(const xmlNode* n);
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& name);

// libxml2's own linking merges neighbouring text nodes and frees one of
// them, which would leave an object pointing at freed memory; the DOM keeps
// every node it is given, so children are linked by hand.
void LinkChild(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before);

// Takes a node out of the tree; it stays the document's, among the loose.
void Detach(Tree& t, xmlNodePtr n);

// Replaces the children of an attribute or character node by one text.
void SetAttributeText(Tree& t, xmlAttrPtr a, const std::string& text);

// Raises unless `child` may become a child of `parent`.
void CheckInsert(const Tree& t, xmlNodePtr parent, xmlNodePtr child);

// A new attribute of the document, not yet on an element.
xmlAttrPtr NewAttribute(Tree& t, const std::string& name);

// Puts an attribute on an element, in the place of one of the same name.
// Gives the attribute it replaced, or null.
xmlAttrPtr PutAttribute(Tree& t, xmlNodePtr element, xmlAttrPtr attr);

}  // namespace xml::internal

#pragma GCC visibility pop
