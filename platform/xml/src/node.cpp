/*
 * Presents a libxml2 tree as DOM objects whose members are called by name. Invoke looks the name
 * up in a table shared by the class, or in EmptyList compares it directly, and the method then
 * works on raw libxml2 pointers. Wrap turns a node pointer into a new object on the way out, and
 * NodeArg turns an object back into its pointer on the way in. The objects share one Tree, whose
 * version must rise when children change, because NodeList keeps a cached copy of them.
 */
#include "node.h"

#include <memory>
#include <string>
#include <vector>

#include "automation/error.h"
#include "writer.h"
#include "xml/text.h"

namespace xml::internal {

using automation::CallKind;
using automation::Error;
using automation::ObjectPtr;
using automation::Variant;
using Args = automation::Dispatch::Args;

namespace {

// Lists the children of parent_, with the XML declaration as an extra item in front when
// declaration_ is set. The declaration is not a libxml2 node, so it never enters nodes_ and both
// Count and Item have to allow for it.
class NodeList : public automation::Object {
 public:
  NodeList(TreePtr t, xmlNodePtr parent, bool withDeclaration)
      : tree_(std::move(t)), parent_(parent), declaration_(withDeclaration) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  std::string TypeName() const override { return "IXMLDOMNodeList"; }

 private:
  // A local static is initialized once, on first use, even when several threads get here together.
  // Neither member has a setter, so an assignment raises an error in Members::Invoke.
  static const Members<NodeList>& Table() {
    static const Members<NodeList> t = [] {
      Members<NodeList> m;
      m.Add("item", &NodeList::Item).Add("length", &NodeList::Length);
      return m;
    }();
    return t;
  }
  // The list is live, as the DOM's is; it is only read again after a change.
  const std::vector<xmlNodePtr>& Nodes() {
    // The version alone can't show that nothing was read yet: version_ starts at 0, which may
    // equal the tree's own count. The cache spares a loop over item(i) from walking the sibling
    // chain on each call.
    if (!cached_ || version_ != tree_->version) {
      nodes_.clear();
      for (xmlNodePtr c = parent_->children; c; c = c->next) nodes_.push_back(c);
      version_ = tree_->version;
      cached_ = true;
    }
    return nodes_;
  }
  int32_t Count() { return static_cast<int32_t>(Nodes().size()) + (declaration_ ? 1 : 0); }
  Variant Item(const Args& a) {
    int32_t i = a[0].ToInt32();
    // An index outside the list gives Nothing, not an error. With a declaration and two children
    // Count is 3: item(0) is the declaration, item(2) becomes index 1 in nodes_, and item(3) gives
    // Nothing.
    if (i < 0 || i >= Count()) return Nothing();
    if (declaration_) {
      if (i == 0) return Variant(NewDeclarationNode(tree_));
      --i;
    }
    return Wrap(tree_, Nodes()[static_cast<size_t>(i)]);
  }
  Variant Length(const Args&) { return Variant(Count()); }

 public:
  // Only declared here, because DeclarationNode is still an incomplete type at this point. It is
  // public so that ParentOps::FirstChild can use it too.
  static ObjectPtr NewDeclarationNode(const TreePtr& t);

 private:
  TreePtr tree_;
  xmlNodePtr parent_;
  bool declaration_;
  bool cached_ = false;
  uint64_t version_ = 0;
  std::vector<xmlNodePtr> nodes_;
};

// The XML declaration as the DOM shows it: a processing instruction "xml"
// in front of the root.
class DeclarationNode : public automation::Object {
 public:
  explicit DeclarationNode(TreePtr t) : tree_(std::move(t)) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  std::string TypeName() const override { return "IXMLDOMProcessingInstruction"; }

 private:
  static const Members<DeclarationNode>& Table() {
    static const Members<DeclarationNode> t = [] {
      Members<DeclarationNode> m;
      m.Add("nodeName", &DeclarationNode::Name)
          .Add("target", &DeclarationNode::Name)
          .Add("nodeValue", &DeclarationNode::Value)
          .Add("data", &DeclarationNode::Value)
          .Add("text", &DeclarationNode::Value)
          .Add("nodeType", &DeclarationNode::Type)
          .Add("hasChildNodes", &DeclarationNode::False)
          .Add("firstChild", &DeclarationNode::None)
          .Add("lastChild", &DeclarationNode::None)
          .Add("childNodes", &DeclarationNode::Children);
      return m;
    }();
    return t;
  }
  Variant Name(const Args&) { return Variant("xml"); }
  // Built from the document's fields on each call, so it follows later changes to them. Version
  // 1.0 with encoding UTF-8 and standalone 1 gives version="1.0" encoding="UTF-8"
  // standalone="yes". A missing version reads as 1.0, while a missing encoding is left out, as is
  // a standalone other than 1.
  Variant Value(const Args&) {
    std::string v = "version=\"" + (tree_->doc->version ? Str(tree_->doc->version) : "1.0") + "\"";
    if (tree_->doc->encoding) v += " encoding=\"" + Str(tree_->doc->encoding) + "\"";
    if (tree_->doc->standalone == 1) v += " standalone=\"yes\"";
    return Variant(v);
  }
  // The DOM's number for a processing instruction.
  Variant Type(const Args&) { return Variant(int32_t{7}); }
  Variant False(const Args&) { return Variant(false); }
  Variant None(const Args&) { return Nothing(); }
  Variant Children(const Args&);
  TreePtr tree_;
};

ObjectPtr NodeList::NewDeclarationNode(const TreePtr& t) {
  return std::make_shared<DeclarationNode>(t);
}

// An empty list, for the declaration's children.
class EmptyList : public automation::Object {
 public:
  // Two members need no table. The name is folded as Members does it before it is compared, and
  // assignments fall through to the error. The index given to item is ignored, since no index can
  // match.
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant>) override {
    auto f = automation::FoldMemberName(m);
    if (k != CallKind::PropertyPut && f == "length") return Variant(int32_t{0});
    if (k != CallKind::PropertyPut && f == "item") return Nothing();
    throw Error(
        automation::kMemberNotFound,
        "Object doesn't support this property or method: IXMLDOMNodeList." + std::string(m));
  }
  std::string TypeName() const override { return "IXMLDOMNodeList"; }
};

Variant DeclarationNode::Children(const Args&) {
  return Variant(ObjectPtr(std::make_shared<EmptyList>()));
}

// A live view of an element's attributes: reads walk the properties chain afresh, so there is no
// cache to go stale. The casts to xmlNodePtr work because xmlAttr and xmlNode begin with the same
// fields, up to doc. Fields after those, such as content, must not be read through such a pointer.
class AttributeMap : public automation::Object {
 public:
  AttributeMap(TreePtr t, xmlNodePtr element) : tree_(std::move(t)), element_(element) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  std::string TypeName() const override { return "IXMLDOMNamedNodeMap"; }

 private:
  static const Members<AttributeMap>& Table() {
    static const Members<AttributeMap> t = [] {
      Members<AttributeMap> m;
      m.Add("item", &AttributeMap::Item)
          .Add("length", &AttributeMap::Length)
          .Add("getNamedItem", &AttributeMap::GetNamedItem)
          .Add("setNamedItem", &AttributeMap::SetNamedItem)
          .Add("removeNamedItem", &AttributeMap::RemoveNamedItem);
      return m;
    }();
    return t;
  }
  Variant Item(const Args& a) {
    int32_t i = a[0].ToInt32();
    // Counts the index down along the chain, so item(2) reaches 0 at the third attribute. A
    // negative index moves away from 0 and ends in Nothing, as does one past the end.
    for (xmlAttrPtr p = element_->properties; p; p = p->next, --i)
      if (i == 0) return Wrap(tree_, reinterpret_cast<xmlNodePtr>(p));
    return Nothing();
  }
  Variant Length(const Args&) {
    int32_t n = 0;
    for (xmlAttrPtr p = element_->properties; p; p = p->next) ++n;
    return Variant(n);
  }
  // A name that isn't found comes back as a null pointer, which Wrap turns into Nothing.
  Variant GetNamedItem(const Args& a) {
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(FindAttribute(element_, a.Text(0))));
  }
  Variant SetNamedItem(const Args& a);
  Variant RemoveNamedItem(const Args& a) {
    xmlAttrPtr old = FindAttribute(element_, a.Text(0));
    if (!old) return Nothing();
    // The attribute is wrapped and returned after this, so Detach must unlink it without freeing
    // it.
    Detach(*tree_, reinterpret_cast<xmlNodePtr>(old));
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(old));
  }
  TreePtr tree_;
  xmlNodePtr element_;
};

Variant AttributeMap::SetNamedItem(const Args& a) {
  xmlNodePtr n = NodeArg(tree_, a, 0);
  if (!IsAttribute(n)) Fail("SetNamedItem needs an attribute node.");
  PutAttribute(*tree_, element_, reinterpret_cast<xmlAttrPtr>(n));
  // Returns the attribute just set, whereas Node::SetAttributeNode returns the one it replaced.
  return Wrap(tree_, n);
}

// One class serves elements, attributes, text and the other node kinds, with a single table for
// them all. Members that belong to one kind therefore check the node's type when called and raise
// kMemberNotFound, as if the table had no such name. The child operations come from ParentOps,
// which reaches the node through tree() and self().
class Node : public automation::Object, public ParentOps {
 public:
  Node(TreePtr t, xmlNodePtr n) : tree_(std::move(t)), node_(n) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  std::string TypeName() const override {
    switch (node_->type) {
      case XML_ELEMENT_NODE:
        return "IXMLDOMElement";
      case XML_ATTRIBUTE_NODE:
        return "IXMLDOMAttribute";
      case XML_TEXT_NODE:
        return "IXMLDOMText";
      case XML_COMMENT_NODE:
        return "IXMLDOMComment";
      case XML_CDATA_SECTION_NODE:
        return "IXMLDOMCDATASection";
      default:
        return "IXMLDOMNode";
    }
  }
  // NodeArg uses this and owner() to unwrap an argument and check which tree it came from.
  xmlNodePtr node() const { return node_; }
  const Tree* owner() const { return tree_.get(); }

  Variant NodeTypeOf(const Args&) { return Variant(NodeType(node_)); }
  Variant Xml(const Args&) {
    Writer w("UTF-8");
    // An attribute is written here as name, equals sign and quoted value, for example id="5", with
    // the value escaped. Other kinds go through the Writer with their whole subtree.
    if (IsAttribute(node_)) {
      std::string s = QualifiedName(node_) + "=\"";
      AppendEscapedAttribute(s, Content(node_));
      return Variant(s + "\"");
    }
    w.Subtree(node_);
    return Variant(std::move(w.text()));
  }

 private:
  const TreePtr& tree() const override { return tree_; }
  xmlNodePtr self() const override { return node_; }

  static const Members<Node>& Table() {
    static const Members<Node> t = [] {
      Members<Node> m;
      // Add overwrites an entry of the same name, so a member added below would replace one from
      // ParentOps.
      AddParentMembers(m);
      m.Add("nodeName", &Node::GetNodeName)
          .Add("nodeValue", &Node::GetNodeValue, &Node::PutNodeValue)
          .Add("text", &Node::GetText, &Node::PutText)
          .Add("data", &Node::GetData, &Node::PutNodeValue)
          .Add("value", &Node::GetValue, &Node::PutValue)
          .Add("name", &Node::GetAttrName)
          .Add("tagName", &Node::GetTagName)
          .Add("parentNode", &Node::GetParent)
          .Add("nextSibling", &Node::GetNext)
          .Add("previousSibling", &Node::GetPrevious)
          .Add("attributes", &Node::GetAttributes)
          .Add("getAttribute", &Node::GetAttribute)
          .Add("getAttributeNode", &Node::GetAttributeNode)
          .Add("setAttribute", &Node::SetAttribute)
          .Add("setAttributeNode", &Node::SetAttributeNode)
          .Add("removeAttribute", &Node::RemoveAttribute);
      return m;
    }();
    return t;
  }

  void NeedElement(const char* member) const {
    if (node_->type != XML_ELEMENT_NODE)
      throw Error(automation::kMemberNotFound,
                  "Object doesn't support this property or method: " + TypeName() + "." + member);
  }

  Variant GetNodeName(const Args&) { return Variant(NodeName(node_)); }
  Variant GetNodeValue(const Args&) {
    // A node kind without a value answers Null, which is distinct from the Nothing used for a
    // missing node.
    if (!HasValue(node_)) return Variant(automation::Null{});
    // An attribute keeps its value in child text nodes and xmlAttr has no content field, so its
    // text has to be gathered by Content.
    return Variant(IsAttribute(node_) ? Content(node_) : Str(node_->content));
  }
  void PutNodeValue(const Variant& v) {
    if (!HasValue(node_))
      Fail("This operation can not be performed on a node of type " + NodeName(node_) + ".");
    std::string text = MendText(v.ToText());
    if (IsAttribute(node_)) {
      SetAttributeText(*tree_, reinterpret_cast<xmlAttrPtr>(node_), text);
    } else {
      xmlNodeSetContent(node_, X(text));
      ++tree_->version;
    }
  }
  Variant GetText(const Args&) { return Variant(Content(node_)); }
  void PutText(const Variant& v) {
    if (node_->type != XML_ELEMENT_NODE) return PutNodeValue(v);
    // The value is converted before any child is removed, so a conversion that raises leaves the
    // element as it was. Then all children give way to a single text node: setting "y" on an
    // element holding text and a child element leaves just "y". xmlNewDocText takes the string
    // literally, so markup characters in it stay text.
    std::string text = MendText(v.ToText());
    while (node_->children) Detach(*tree_, node_->children);
    LinkChild(node_, xmlNewDocText(tree_->doc, X(text)), nullptr);
    ++tree_->version;
  }
  Variant GetData(const Args& a) {
    // Attributes have a value but no data member, so they are turned away along with the kinds
    // that have no value.
    if (!HasValue(node_) || IsAttribute(node_))
      throw Error(automation::kMemberNotFound,
                  "Object doesn't support this property or method: " + TypeName() + ".data");
    return GetNodeValue(a);
  }
  Variant GetValue(const Args& a) {
    if (!IsAttribute(node_))
      throw Error(automation::kMemberNotFound,
                  "Object doesn't support this property or method: " + TypeName() + ".value");
    return GetNodeValue(a);
  }
  void PutValue(const Variant& v) {
    if (!IsAttribute(node_))
      throw Error(automation::kMemberNotFound,
                  "Object doesn't support this property or method: " + TypeName() + ".value");
    PutNodeValue(v);
  }
  Variant GetAttrName(const Args&) {
    if (!IsAttribute(node_))
      throw Error(automation::kMemberNotFound,
                  "Object doesn't support this property or method: " + TypeName() + ".name");
    return Variant(QualifiedName(node_));
  }
  Variant GetTagName(const Args&) {
    NeedElement("tagName");
    return Variant(QualifiedName(node_));
  }
  Variant GetParent(const Args&) {
    // libxml2 sets an attribute's parent to its element, but the DOM gives attributes no parent. A
    // detached node has none either.
    if (IsAttribute(node_) || !node_->parent) return Nothing();
    // The document has its own object class, so it must not be wrapped as a Node.
    if (node_->parent->type == XML_DOCUMENT_NODE) return Variant(NewDocumentFor(tree_));
    return Wrap(tree_, node_->parent);
  }
  // In libxml2 an attribute's next and prev lead to the element's other attributes, which the DOM
  // doesn't treat as siblings.
  Variant GetNext(const Args&) { return IsAttribute(node_) ? Nothing() : Wrap(tree_, node_->next); }
  Variant GetPrevious(const Args&) {
    return IsAttribute(node_) ? Nothing() : Wrap(tree_, node_->prev);
  }
  Variant GetAttributes(const Args&) {
    if (node_->type != XML_ELEMENT_NODE) return Nothing();
    return Variant(ObjectPtr(std::make_shared<AttributeMap>(tree_, node_)));
  }
  Variant GetAttribute(const Args& a) {
    NeedElement("getAttribute");
    xmlAttrPtr p = FindAttribute(node_, a.Text(0));
    // Null tells a missing attribute apart from one whose value is an empty string.
    if (!p) return Variant(automation::Null{});
    return Variant(Content(reinterpret_cast<xmlNodePtr>(p)));
  }
  Variant GetAttributeNode(const Args& a) {
    NeedElement("getAttributeNode");
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(FindAttribute(node_, a.Text(0))));
  }
  Variant SetAttribute(const Args& a) {
    NeedElement("setAttribute");
    std::string name = a.Text(0);
    std::string value = MendText(a.Text(1));
    // An existing attribute is changed in place, so objects already wrapping it stay attached and
    // see the new value. A new one gets its text before PutAttribute links it to the element.
    if (xmlAttrPtr p = FindAttribute(node_, name)) {
      SetAttributeText(*tree_, p, value);
      return {};
    }
    xmlAttrPtr p = NewAttribute(*tree_, name);
    SetAttributeText(*tree_, p, value);
    PutAttribute(*tree_, node_, p);
    return {};
  }
  Variant SetAttributeNode(const Args& a) {
    NeedElement("setAttributeNode");
    xmlNodePtr n = NodeArg(tree_, a, 0);
    if (!IsAttribute(n)) Fail("setAttributeNode needs an attribute node.");
    xmlAttrPtr old = PutAttribute(*tree_, node_, reinterpret_cast<xmlAttrPtr>(n));
    // Gives back the attribute that was replaced, or Nothing when PutAttribute returns null.
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(old));
  }
  Variant RemoveAttribute(const Args& a) {
    NeedElement("removeAttribute");
    // Removing a name that isn't there does nothing and raises no error.
    if (xmlAttrPtr p = FindAttribute(node_, a.Text(0)))
      Detach(*tree_, reinterpret_cast<xmlNodePtr>(p));
    return {};
  }

 private:
  TreePtr tree_;
  xmlNodePtr node_;
};

}  // namespace

Variant ParentOps::ChildNodes(const Args&) {
  return Variant(ObjectPtr(std::make_shared<NodeList>(tree(), self(), listsDeclaration())));
}

Variant ParentOps::FirstChild(const Args&) {
  // libxml2 keeps the declaration in fields of the document, not among its children, so it needs
  // an object of its own here.
  if (listsDeclaration() && tree()->declared) return Variant(NodeList::NewDeclarationNode(tree()));
  return Wrap(tree(), self()->children);
}

Variant ParentOps::LastChild(const Args&) { return Wrap(tree(), self()->last); }

Variant ParentOps::HasChildNodes(const Args&) { return Variant(self()->children != nullptr); }

Variant ParentOps::AppendChild(const Args& a) {
  xmlNodePtr child = NodeArg(tree(), a, 0);
  // Checked before the child is unlinked, so that a refused insertion leaves it in its old place.
  CheckInsert(*tree(), self(), child);
  // A node can have only one parent, so this moves the child instead of copying it. Appending a
  // node that is already a child here puts it last.
  if (child->parent) xmlUnlinkNode(child);
  LinkChild(self(), child, nullptr);
  ++tree()->version;
  return Wrap(tree(), child);
}

Variant ParentOps::InsertBefore(const Args& a) {
  xmlNodePtr child = NodeArg(tree(), a, 0);
  xmlNodePtr before = nullptr;
  // A reference that is left out, isn't an object or is a null object means append: before stays
  // null, as in AppendChild.
  if (a.size() > 1 && a[1].IsObject() && a[1].AsObject()) {
    before = NodeArg(tree(), a, 1);
    if (before->parent != self()) Fail("The reference node is not a child of this node.");
  }
  // Without this, the unlink below would take the reference node out of the list as well, leaving
  // LinkChild no position to insert at.
  if (before == child) return Wrap(tree(), child);
  CheckInsert(*tree(), self(), child);
  if (child->parent) xmlUnlinkNode(child);
  LinkChild(self(), child, before);
  ++tree()->version;
  return Wrap(tree(), child);
}

Variant ParentOps::RemoveChild(const Args& a) {
  xmlNodePtr child = NodeArg(tree(), a, 0);
  // An attribute's parent pointer is its element, so the parent test alone would let it pass as a
  // child.
  if (child->parent != self() || IsAttribute(child))
    Fail("The node to be removed is not a child of this node.");
  Detach(*tree(), child);
  return Wrap(tree(), child);
}

// Accepts null, so callers can pass sibling pointers and lookup results without testing them. Each
// call for an ordinary node makes a new object, so two objects may stand for one node and only
// their node pointers show that they match.
Variant Wrap(const TreePtr& t, xmlNodePtr n) {
  if (!n) return Nothing();
  if (n->type == XML_DOCUMENT_NODE) return Variant(NewDocumentFor(t));
  return Variant(ObjectPtr(std::make_shared<Node>(t, n)));
}

xmlNodePtr NodeArg(const TreePtr& t, const Args& a, size_t i) {
  ObjectPtr o = a.ObjectArg(i);
  // Only Node objects pass. Documents, lists and the declaration are other classes, so the
  // declaration can't be moved or removed as a child. The message counts arguments from 1, so
  // index 0 is reported as argument 1.
  auto* node = dynamic_cast<Node*>(o.get());
  if (!node)
    throw Error(automation::kTypeMismatch,
                "Type mismatch: argument " + std::to_string(i + 1) + " is not a node of a document",
                "Microsoft.XMLDom");
  // Callers use the returned pointer together with t and raise the version of t. A node from
  // another tree would be changed without its own tree's version rising, and lists over that tree
  // would keep stale pointers.
  if (node->owner() != t.get()) Fail("The node belongs to another document.");
  return node->node();
}

}  // namespace xml::internal
