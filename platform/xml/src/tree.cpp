/*
 * Holds the steps on libxml2 nodes that the document layer builds on: owning and freeing a tree,
 * naming and classifying nodes, and changing child and attribute lists by hand. Changes share two
 * pieces of state in Tree: `loose`, which keeps nodes that are off the tree, and `version`, which
 * tells of a change. CheckInsert only checks and LinkChild only sets pointers, so their callers
 * must update that state themselves.
 */
#include "tree.h"

#include <vector>

#include "automation/error.h"

namespace xml::internal {

using automation::Error;

[[noreturn]] void Fail(const std::string& what) {
  throw Error(automation::kUnexpected, what, "Microsoft.XMLDom");
}

// A loose node that has a parent was put back or hangs under another loose node, and is freed
// along with that parent. The roots are gathered before any is freed: freeing one takes its
// subtree along, and reading `parent` of a loose node inside it would touch freed memory.
Tree::~Tree() {
  std::vector<xmlNodePtr> roots;
  for (auto n : loose)
    if (n->parent == nullptr) roots.push_back(n);
  for (auto n : roots) xmlFreeNode(n);
  // Comes last, because freeing a node looks up its document's name dictionary.
  xmlFreeDoc(doc);
}

TreePtr EmptyTree() {
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  return std::make_shared<Tree>(d, false);
}

std::string QualifiedName(const xmlNode* n) {
  std::string name = Str(n->name);
  // Only elements and attributes are asked for `ns`, since a document is a different struct behind
  // the same leading fields. Prefix "a" and name "b" give "a:b".
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix)
    return Str(n->ns->prefix) + ":" + name;
  return name;
}

std::string NodeName(const xmlNode* n) {
  switch (n->type) {
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    case XML_DOCUMENT_NODE:
      return "#document";
    case XML_DOCUMENT_FRAG_NODE:
      return "#document-fragment";
    default:
      return QualifiedName(n);
  }
}

int32_t NodeType(const xmlNode* n) {
  switch (n->type) {
    case XML_ELEMENT_NODE:
      return 1;
    case XML_ATTRIBUTE_NODE:
      return 2;
    case XML_TEXT_NODE:
      return 3;
    case XML_CDATA_SECTION_NODE:
      return 4;
    case XML_ENTITY_REF_NODE:
      return 5;
    case XML_PI_NODE:
      return 7;
    case XML_COMMENT_NODE:
      return 8;
    case XML_DOCUMENT_NODE:
      return 9;
    case XML_DTD_NODE:
      return 10;
    case XML_DOCUMENT_FRAG_NODE:
      return 11;
    default:
      return 0;
  }
}

std::string Content(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = Str(c);
  xmlFree(c);
  return s;
}

bool HasValue(const xmlNode* n) {
  switch (n->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ATTRIBUTE_NODE:
      return true;
    default:
      return false;
  }
}

bool IsWhiteSpaceText(const xmlNode* n) {
  if (n->type != XML_TEXT_NODE) return false;
  for (const xmlChar* p = n->content; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

// Compares names as written, so "a:b" is found whether the prefix sits in `ns` or in the name
// itself.
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& name) {
  for (xmlAttrPtr a = element->properties; a; a = a->next)
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name) return a;
  return nullptr;
}

// `child` must already be out of any list, and `before` must be a child of `parent` or null, which
// appends; neither is checked here.
void LinkChild(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before) {
  child->parent = parent;
  if (before) {
    child->next = before;
    child->prev = before->prev;
    if (before->prev)
      before->prev->next = child;
    else
      parent->children = child;
    before->prev = child;
  } else {
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last)
      parent->last->next = child;
    else
      parent->children = child;
    parent->last = child;
  }
}

void Detach(Tree& t, xmlNodePtr n) {
  xmlUnlinkNode(n);
  t.loose.insert(n);
  ++t.version;
}

// Old children are detached, not freed, because node objects may still point at them; each pass
// takes the new first child. Empty text still leaves one empty text node.
void SetAttributeText(Tree& t, xmlAttrPtr a, const std::string& text) {
  auto an = reinterpret_cast<xmlNodePtr>(a);
  while (an->children) Detach(t, an->children);
  xmlNodePtr tn = xmlNewDocText(t.doc, X(text));
  if (!tn) Fail("out of memory");
  LinkChild(an, tn, nullptr);
  ++t.version;
}

void CheckInsert(const Tree& t, xmlNodePtr parent, xmlNodePtr child) {
  if (child->doc != t.doc) Fail("The node belongs to another document.");
  if (child->type == XML_ATTRIBUTE_NODE || child->type == XML_DOCUMENT_NODE ||
      child->type == XML_DTD_NODE)
    Fail("This operation can not be performed with a node of type " + NodeName(child) + ".");
  switch (parent->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
      break;
    case XML_ATTRIBUTE_NODE:
      if (child->type != XML_TEXT_NODE && child->type != XML_ENTITY_REF_NODE)
        Fail("An attribute can only hold text.");
      break;
    case XML_DOCUMENT_NODE:
      if (child->type == XML_ELEMENT_NODE) {
        xmlNodePtr root = xmlDocGetRootElement(t.doc);
        // The present root passes, so it can be moved among the comments around it.
        if (root && root != child)
          Fail("Only one top level element is allowed in an XML document.");
      } else if (child->type != XML_COMMENT_NODE && child->type != XML_PI_NODE) {
        Fail("This operation can not be performed on the document with a node of type " +
             NodeName(child) + ".");
      }
      break;
    default:
      Fail("This operation can not be performed on a node of type " + NodeName(parent) + ".");
  }
  // Starts at `parent` itself, so a node cannot go under itself either; a cycle would make walks
  // over the tree endless.
  for (xmlNodePtr p = parent; p; p = p->parent)
    if (p == child) Fail("The node is an ancestor of the new parent.");
}

xmlAttrPtr NewAttribute(Tree& t, const std::string& name) {
  // Zero means valid, and the second argument 0 refuses blanks around the name. A colon is
  // allowed, and "a:b" is stored whole as the name.
  if (xmlValidateName(X(name), 0) != 0)
    throw Error(automation::kInvalidArgument, "\"" + name + "\" is not a valid attribute name.",
                "Microsoft.XMLDom");
  xmlAttrPtr p = xmlNewDocProp(t.doc, X(name), nullptr);
  if (!p) Fail("out of memory");
  t.loose.insert(reinterpret_cast<xmlNodePtr>(p));
  return p;
}

xmlAttrPtr PutAttribute(Tree& t, xmlNodePtr element, xmlAttrPtr attr) {
  if (element->type != XML_ELEMENT_NODE) Fail("Only an element can hold attributes.");
  if (attr->doc != t.doc) Fail("The attribute belongs to another document.");
  if (attr->parent == element) return nullptr;
  if (attr->parent) Fail("The attribute is already in use by another element.");
  xmlAttrPtr old = FindAttribute(element, QualifiedName(reinterpret_cast<xmlNodePtr>(attr)));
  if (old) {
    // The new attribute takes over the old one's neighbours: a new b put into a, b, c keeps that
    // order.
    attr->prev = old->prev;
    attr->next = old->next;
    if (old->prev)
      old->prev->next = attr;
    else
      element->properties = attr;
    if (old->next) old->next->prev = attr;
    old->prev = old->next = nullptr;
    old->parent = nullptr;
    // Without a parent, the old one is now freed by the destructor, which passes over `attr`
    // because it has one.
    t.loose.insert(reinterpret_cast<xmlNodePtr>(old));
  } else {
    xmlAttrPtr last = element->properties;
    while (last && last->next) last = last->next;
    attr->prev = last;
    attr->next = nullptr;
    if (last)
      last->next = attr;
    else
      element->properties = attr;
  }
  attr->parent = element;
  ++t.version;
  return old;
}

}  // namespace xml::internal
