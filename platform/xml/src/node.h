// Inside the document layer: the node objects (elements, attributes, texts,
// comments, the declaration), their child lists and attribute maps, and the
// child-list members the document shares with them. Only the layer's own
// sources include this.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

#include "automation/object.h"
#include "members.h"
#include "tree.h"

// The layer's own, shared between its sources and not exported from the
// shared library: other code reaches the layer through include/ alone.
#pragma GCC visibility push(hidden)

namespace xml::internal {

inline automation::Variant Nothing() { return automation::Variant(automation::ObjectPtr()); }
// The object of a node of the tree; nothing for none.
automation::Variant Wrap(const TreePtr& t, xmlNodePtr n);
// The node that argument i is, which must be one of this document's.
xmlNodePtr NodeArg(const TreePtr& t, const automation::Dispatch::Args& a, size_t i);

// The document object of a tree (document.cpp).
automation::ObjectPtr NewDocumentFor(const TreePtr& t);

// Members that the document and its nodes share: the child list and its
// changes.
template <class T>
void AddParentMembers(Members<T>& m) {
  m.Add("childNodes", &T::ChildNodes)
      .Add("firstChild", &T::FirstChild)
      .Add("lastChild", &T::LastChild)
      .Add("hasChildNodes", &T::HasChildNodes)
      .Add("appendChild", &T::AppendChild)
      .Add("insertBefore", &T::InsertBefore)
      .Add("removeChild", &T::RemoveChild)
      .Add("nodeType", &T::NodeTypeOf)
      .Add("xml", &T::Xml);
}

class ParentOps {
 protected:
  virtual ~ParentOps() = default;
  virtual const TreePtr& tree() const = 0;
  virtual xmlNodePtr self() const = 0;
  virtual bool listsDeclaration() const { return false; }

 public:
  automation::Variant ChildNodes(const automation::Dispatch::Args&);
  automation::Variant FirstChild(const automation::Dispatch::Args&);
  automation::Variant LastChild(const automation::Dispatch::Args&);
  automation::Variant HasChildNodes(const automation::Dispatch::Args&);
  automation::Variant AppendChild(const automation::Dispatch::Args& a);
  automation::Variant InsertBefore(const automation::Dispatch::Args& a);
  automation::Variant RemoveChild(const automation::Dispatch::Args& a);
};

}  // namespace xml::internal

#pragma GCC visibility pop
