/*
 * Lets scripts parse, walk, edit and save XML by member name, on top of libxml2. Parse turns bytes
 * into a shared Tree, and document, node and list objects hold a reference to it, most with a raw
 * libxml2 pointer beside it. A script call enters through Invoke, is looked up in the class's
 * member table and returns a Variant, with nodes wrapped afresh by Wrap. Edits link nodes by hand
 * and raise the tree's version, which child lists compare with their own. Nodes taken out are not
 * freed before the Tree is, so pointers in live objects stay valid. Saving runs the tree through
 * Writer, then encodes the text.
 */
#include "xml/dom.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "automation/create.h"
#include "codec.h"
#include "filesystem/fso.h"
#include "internal.h"
#include "xml/errors.h"
#include "xml/text.h"

namespace xml {
namespace {

using automation::CallKind;
using automation::Error;
using automation::ObjectPtr;
using automation::Variant;
using Args = automation::Dispatch::Args;

constexpr int32_t kParseFailed = static_cast<int32_t>(0x80004005u);   // E_FAIL
constexpr int32_t kFileNotFound = static_cast<int32_t>(0x800C0006u);  // INET_E_OBJECT_NOT_FOUND

// Copies, so the result outlives the libxml2 string; a null pointer becomes an empty string, which
// lets callers pass optional fields such as a missing content or prefix.
std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
// Borrows the string's own buffer. The pointer is good for the life of the string, so a temporary
// may be passed only where libxml2 is done with it, or has copied it, by the end of the same
// statement.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Marked noreturn so that checks can end a branch with it and the code after them may rely on the
// condition having held.
[[noreturn]] void Fail(const std::string& what) {
  throw Error(automation::kUnexpected, what, "Microsoft.XMLDom");
}

// ---------------------------------------------------------------------------
// One libxml2 document with everything made for it. Node objects share it,
// so the document lives as long as any of them does. Nodes that were made
// but never put into the tree, or taken out of it, are kept in `loose` and
// freed with the document.

struct Tree {
  // Owned by this object and freed in the destructor, together with the nodes still linked under
  // it.
  xmlDocPtr doc;
  bool declared;  // the document has an XML declaration (node 0 of childNodes)
  // A node stays in this set after it is linked into the tree, so membership does not mean that it
  // is detached; the parent pointer decides that.
  std::unordered_set<xmlNodePtr> loose;
  uint64_t version = 0;  // changes whenever the tree does, for child lists

  Tree(xmlDocPtr d, bool decl) : doc(d), declared(decl) {}
  ~Tree() {
    // The roots are picked out before anything is freed, because freeing one root also frees its
    // descendants, and some of those may be in the set too. Testing their parent afterwards would
    // read freed memory.
    std::vector<xmlNodePtr> roots;
    for (auto n : loose)
      if (n->parent == nullptr) roots.push_back(n);
    // Must come before the document is freed: xmlFreeNode looks at the node's document to learn
    // whether its strings belong to the document's dictionary.
    for (auto n : roots) xmlFreeNode(n);
    xmlFreeDoc(doc);
  }
  // A copy would free the same document twice, so the tree is shared through TreePtr instead.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The cast works because xmlDoc begins with the same fields as xmlNode (type, children, last,
  // parent, siblings). Fields beyond those, such as properties or content, must not be read
  // through this pointer.
  xmlNodePtr DocNode() const { return reinterpret_cast<xmlNodePtr>(doc); }
};
using TreePtr = std::shared_ptr<Tree>;

// The starting state of a new document and the state after a failed load: no root and no
// declaration, so neither childNodes nor the written text shows one.
TreePtr EmptyTree() {
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  return std::make_shared<Tree>(d, false);
}

// ---------------------------------------------------------------------------
// Member tables shared by all objects of one class: node objects are made by
// the thousand, so they must not each build a table of their own.

template <class T>
class Members {
 public:
  using Getter = Variant (T::*)(const Args&);
  using Setter = void (T::*)(const Variant&);
  // Names are folded here and again in Invoke, so both sides compare in the same form. Leaving out
  // the setter makes the member read-only; the returned reference lets the tables be built as one
  // chain.
  Members& Add(std::string_view name, Getter get, Setter put = nullptr) {
    map_[automation::FoldMemberName(name)] = {get, put};
    return *this;
  }
  Variant Invoke(T& self, std::string_view member, CallKind kind, std::span<Variant> args) const {
    auto it = map_.find(automation::FoldMemberName(member));
    if (it == map_.end())
      throw Error(automation::kMemberNotFound, "Object doesn't support this property or method: " +
                                                   self.TypeName() + "." + std::string(member));
    // An assignment passes the new value as the last argument, hence args.back(). A member without
    // a setter is reported as an error instead of being called as a getter.
    if (kind == CallKind::PropertyPut) {
      if (!it->second.put || args.empty())
        throw Error(automation::kMemberNotFound,
                    "Property cannot be assigned: " + self.TypeName() + "." + std::string(member));
      (self.*(it->second.put))(args.back());
      return {};
    }
    // Method calls and property reads both end here, which is why methods such as appendChild and
    // properties such as length share one handler signature.
    return (self.*(it->second.get))(Args(args, member));
  }

 private:
  struct Entry {
    Getter get;
    Setter put;
  };
  std::map<std::string, Entry, std::less<>> map_;
};

// ---------------------------------------------------------------------------
// Helpers on libxml2 nodes.

bool IsAttribute(const xmlNode* n) { return n->type == XML_ATTRIBUTE_NODE; }

std::string QualifiedName(const xmlNode* n) {
  std::string name = Str(n->name);
  // The type is tested first because other node kinds, such as a document, do not have a usable ns
  // field at that place. After Normalize has run, a parsed node has no namespace and its name
  // already holds the prefix, so the plain name is returned.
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

// The numbers are the DOM's nodeType values, which scripts compare against. A libxml2 kind without
// a case here gives 0.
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
  // xmlNodeGetContent gives a new string that the caller must free, or null when the node kind has
  // no content. For an element it joins the text of everything below it: <a>x<b>y</b></a> gives
  // "xy".
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = Str(c);
  xmlFree(c);
  return s;
}

// Decides which nodes have a nodeValue. Elements, documents and fragments do not: reading it gives
// Null and writing it fails.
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
  // Null or empty content runs through the loop without a find, so an empty text node counts as
  // white space too.
  for (const xmlChar* p = n->content; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& name) {
  // Compares the name as written, prefix included, so "p:id" and "id" are different attributes.
  // Declarations turned into attributes by Normalize are found the same way, as "xmlns" or
  // "xmlns:p".
  for (xmlAttrPtr a = element->properties; a; a = a->next)
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name) return a;
  return nullptr;
}

// libxml2's own linking merges neighbouring text nodes and frees one of
// them, which would leave an object pointing at freed memory; the DOM keeps
// every node it is given, so children are linked by hand.
void LinkChild(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before) {
  // The child must already be unlinked from its old place, since its old neighbours are not
  // touched here. A given "before" must be in this parent's child list; null appends at the end.
  child->parent = parent;
  if (before) {
    child->next = before;
    child->prev = before->prev;
    if (before->prev)
      before->prev->next = child;
    else
      parent->children = child;
    // Set last, because the lines above still need the old before->prev to find the left
    // neighbour.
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
  // Clears the node's parent and sibling links and works for attributes as well as children. With
  // the parent null, the Tree destructor will treat the node as a root to free, unless it is
  // linked in again by then.
  xmlUnlinkNode(n);
  t.loose.insert(n);
  ++t.version;
}

// Replaces the children of an attribute or character node by one text.
void SetAttributeText(Tree& t, xmlAttrPtr a, const std::string& text) {
  // The old text nodes are detached, not freed, because a script may hold an object for one of
  // them. They stay allocated until the tree goes.
  auto an = reinterpret_cast<xmlNodePtr>(a);
  while (an->children) Detach(t, an->children);
  // The text is stored literally, with no parsing of references: "a&b" stays those three
  // characters, and escaping is left to the writer.
  xmlNodePtr tn = xmlNewDocText(t.doc, X(text));
  if (!tn) Fail("out of memory");
  LinkChild(an, tn, nullptr);
  ++t.version;
}

// Throws unless the child may go under the parent. Callers run it before they unlink anything, so
// a refused insertion leaves the tree as it was.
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
        // The present root may itself be the child, as when it is moved behind a comment; that
        // does not make a second root.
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
  // The walk starts at the parent itself, so a node cannot be put into itself either. A cycle
  // would keep every upward or downward walk, such as Writer's, from ending.
  for (xmlNodePtr p = parent; p; p = p->parent)
    if (p == child) Fail("The node is an ancestor of the new parent.");
}

// ---------------------------------------------------------------------------
// After parsing: names as written (no namespaces), and no white-space text
// between nodes.

void Normalize(xmlDocPtr doc, xmlNodePtr n, std::vector<xmlNsPtr>& oldNs) {
  // Runs before any Tree or script object exists for the document, so nodes can be freed here
  // directly. It descends from the document node through elements; other node kinds are handled by
  // their parent's pass.
  if (n->type == XML_ELEMENT_NODE) {
    if (n->nsDef) {
      // Declarations become ordinary attributes, in front of the others.
      xmlAttrPtr first = n->properties, last = nullptr;
      // The new attributes keep the order of the declarations. For <a x="1" xmlns="u" xmlns:p="v">
      // the list becomes xmlns, xmlns:p, x.
      for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
        std::string name = ns->prefix ? "xmlns:" + Str(ns->prefix) : "xmlns";
        xmlAttrPtr a = xmlNewDocProp(doc, X(name), nullptr);
        // The parser keeps a declaration's value with "&" still written as
        // "&#38;" (ordinary attribute values it decodes itself); taken as
        // plain text, every load and save would escape it once more.
        for (xmlNodePtr c = xmlStringGetNodeList(doc, ns->href); c;) {
          // The list's next pointer has to be saved and the node's links cleared before LinkChild,
          // which overwrites them while the node joins the attribute's children.
          xmlNodePtr next = c->next;
          c->next = c->prev = nullptr;
          LinkChild(reinterpret_cast<xmlNodePtr>(a), c, nullptr);
          c = next;
        }
        a->parent = n;
        a->prev = last;
        if (last)
          last->next = a;
        else
          n->properties = a;
        last = a;
      }
      // At least one declaration was present to get here, so last is not null.
      last->next = first;
      if (first) first->prev = last;
      // The declarations are kept for the caller to free later. Elements and attributes further
      // down still point at them, and their prefixes are read when those are visited.
      oldNs.push_back(n->nsDef);
      n->nsDef = nullptr;
    }
    if (n->ns) {
      // The prefix moves into the name: "b" with prefix "p" becomes "p:b". The pointer must then
      // be cleared, or QualifiedName would add the prefix a second time and later read a freed
      // namespace. A default namespace has no prefix, so the name stays.
      if (n->ns->prefix) xmlNodeSetName(n, X(QualifiedName(n)));
      n->ns = nullptr;
    }
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      auto an = reinterpret_cast<xmlNodePtr>(a);
      if (a->ns) {
        if (a->ns->prefix) xmlNodeSetName(an, X(QualifiedName(an)));
        a->ns = nullptr;
      }
    }
  }
  // A single child is left alone even if blank, so <a> </a> keeps its space, while <a> <b/> </a>
  // loses both. Blank CDATA sections are kept, because IsWhiteSpaceText accepts text nodes only.
  if (n->children && n->children != n->last) {
    for (xmlNodePtr c = n->children; c;) {
      // Taken before the node may be freed.
      xmlNodePtr next = c->next;
      if (IsWhiteSpaceText(c)) {
        xmlUnlinkNode(c);
        xmlFreeNode(c);
      }
      c = next;
    }
  }
  if (n->type == XML_ENTITY_REF_NODE) return;  // its children belong to the entity
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) Normalize(doc, c, oldNs);
}

bool StartsWithDeclaration(std::string_view b) {
  // A UTF-8 byte order mark may stand before the declaration. substr cuts to what is there, so
  // short or empty input needs no length check.
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The character after "<?xml" must be white space; otherwise an instruction such as
  // <?xml-stylesheet ...?> would be taken for a declaration.
  if (b.size() >= 6 && b.substr(0, 5) == "<?xml" && space(b[5])) return true;
  if (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF") b.remove_prefix(2);
  // The same five characters in UTF-16, low byte first and then high byte first. The explicit
  // length of 10 is needed because the literals hold zero bytes, at which a plain conversion would
  // stop.
  return b.substr(0, 10) == std::string_view("<\0?\0x\0m\0l\0", 10) ||
         b.substr(0, 10) == std::string_view("\0<\0?\0x\0m\0l", 10);
}

// The encoding a declaration names; loadXML ignores it for reading (the text
// is already Unicode) but Save writes it.
std::string DeclaredEncoding(std::string_view text) {
  if (!StartsWithDeclaration(text)) return {};
  // Cutting at the first "?>" keeps the search inside the declaration, so the word "encoding" in
  // the document's body is not picked up.
  auto end = text.find("?>");
  auto decl = text.substr(0, end);
  auto pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  // In <?xml version="1.0" encoding="Shift_JIS"?> the word starts at 20, so this moves to the "="
  // at 28. The loop then stops at the quote at 29, the closing quote is found at 39, and the 9
  // characters between them are returned.
  pos += 8;
  while (pos < decl.size() && (decl[pos] == ' ' || decl[pos] == '\t' || decl[pos] == '\r' ||
                               decl[pos] == '\n' || decl[pos] == '='))
    ++pos;
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return {};
  // The closing quote has to be of the same kind as the opening one. A missing quote on either
  // side gives an empty name.
  char q = decl[pos];
  auto close = decl.find(q, pos + 1);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(pos + 1, close - pos - 1));
}

// Either tree is set and the other fields keep their defaults, or tree is null and the rest
// describes the error for parseError.
struct ParseOutcome {
  TreePtr tree;
  std::string reason;
  int32_t code = 0;
  int line = 0, column = 0;
};

// A file in a declared 8-bit or multi-byte encoding, read whole into UTF-8
// with the decoder libxml2 itself would pick; empty when there is nothing
// to decode or the bytes do not decode cleanly (then libxml2 reads them and
// reports the fault as it always has). libxml2 2.9 converts only the first
// few hundred bytes when it meets the declaration and the rest when it next
// fills its buffer; a character that ends that first piece in the middle of
// a name is taken as one byte, so the same file could load or fail by where
// its names fall.
std::string DecodedFile(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return {};  // no declaration, or a BOM
  std::string enc = DeclaredEncoding(bytes);
  std::string upper;
  // Changes ASCII letters only, so the comparison does not depend on the locale: "utf-8" becomes
  // "UTF-8". The handler is still looked up by the name as written.
  for (char c : enc) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // Unicode names libxml2 treats by its own rules (a UTF-16 label on 8-bit
  // bytes is an error, UTF-8 needs no decoding).
  if (upper.empty() || upper.starts_with("UTF") || upper.starts_with("UCS") ||
      upper.starts_with("ISO-10646"))
    return {};
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(enc.c_str());
  if (!handler) return {};
  ParserMessages quiet;  // a failure here is reported by the parse itself
  std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> in(xmlBufferCreateSize(bytes.size() + 1),
                                                        xmlBufferFree);
  std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> out(xmlBufferCreateSize(bytes.size() + 64),
                                                         xmlBufferFree);
  std::string text;
  if (in && out &&
      xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(bytes.data()),
                   static_cast<int>(bytes.size())) == 0) {
    bool stuck = false;
    // Each call consumes what it can from the input buffer. A call that consumes nothing means
    // invalid bytes or a character cut off at the end; the loop then stops and the result stays
    // empty, so partly decoded text is not used.
    while (!stuck && xmlBufferLength(in.get()) > 0) {
      int before = xmlBufferLength(in.get());
      xmlCharEncInFunc(handler, out.get(), in.get());
      stuck = xmlBufferLength(in.get()) == before;
    }
    if (!stuck)
      text.assign(reinterpret_cast<const char*>(xmlBufferContent(out.get())),
                  static_cast<size_t>(xmlBufferLength(out.get())));
  }
  // Needed because libxml2 may have opened a converter just for this lookup.
  xmlCharEncCloseFunc(handler);
  return text;
}

ParseOutcome Parse(std::string_view bytes, bool unicodeText, const std::string& url) {
  // Comes first, as both DecodedFile and the parser look up encodings by name.
  RegisterEncodings();
  std::string decoded;
  // File bytes are tried with the declared encoding first. On success the view points into
  // "decoded", which therefore has to live as long as this call, and from there on the file is
  // treated like text given to loadXML.
  if (!unicodeText) {
    decoded = DecodedFile(bytes);
    if (!decoded.empty()) {
      bytes = decoded;
      unicodeText = true;
    }
  }
  ParserMessages capture;
  ParseOutcome r;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) Fail("out of memory");
  // For text that is already UTF-8 the declared encoding must be ignored; the parser would
  // otherwise decode it a second time.
  int options = kParseOptions | (unicodeText ? XML_PARSE_IGNORE_ENC : 0);
  xmlDocPtr d = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()),
                                  url.empty() ? nullptr : url.c_str(),
                                  unicodeText ? "UTF-8" : nullptr, options);
  // A document can be returned even though errors were found. A half-built tree is dropped here,
  // so a load either succeeds completely or fails.
  if (d && !ctxt->wellFormed) {
    xmlFreeDoc(d);
    d = nullptr;
  }
  if (!d) {
    // The error belongs to the parser context, so its message and position are copied before the
    // context is freed.
    xmlErrorPtr e = xmlCtxtGetLastError(ctxt);
    r.code = kParseFailed;
    // The first captured message is preferred because later ones are often consequences of it; the
    // context's own record holds the last.
    r.reason = !capture.first().empty() ? capture.first()
               : e && e->message        ? e->message
                                        : "The document is not well-formed.";
    while (!r.reason.empty() && (r.reason.back() == '\n' || r.reason.back() == ' '))
      r.reason.pop_back();
    // For parser errors libxml2 puts the column in int2.
    if (e) r.line = e->line, r.column = e->int2;
    xmlFreeParserCtxt(ctxt);
    return r;
  }
  xmlFreeParserCtxt(ctxt);
  if (unicodeText) {
    // The parser was told "UTF-8", which is not what the document declares. The declared name is
    // put back so that saving uses it, copied with libxml2's allocator because xmlFreeDoc frees
    // it.
    if (d->encoding) xmlFree(const_cast<xmlChar*>(d->encoding));
    std::string enc = DeclaredEncoding(bytes);
    d->encoding = enc.empty() ? nullptr : xmlStrdup(X(enc));
  }
  std::vector<xmlNsPtr> oldNs;
  Normalize(d, reinterpret_cast<xmlNodePtr>(d), oldNs);
  // Safe only once Normalize has covered the whole tree, for only then does no node refer to these
  // namespaces.
  for (auto ns : oldNs) xmlFreeNsList(ns);
  r.tree = std::make_shared<Tree>(d, StartsWithDeclaration(bytes));
  return r;
}

// ---------------------------------------------------------------------------
// Writing: the tree as UTF-8 text, then in the declared encoding.

class Writer {
 public:
  explicit Writer(std::string encoding) : encoding_(std::move(encoding)) {}

  void Document(xmlDocPtr doc, bool declared) {
    if (declared) {
      out_ += "<?xml version=\"" + (doc->version ? Str(doc->version) : "1.0") + "\"";
      if (!encoding_.empty()) out_ += " encoding=\"" + encoding_ + "\"";
      // libxml2 uses 1 for yes, 0 for no and negative values when nothing was declared; in the
      // last case the attribute is left out.
      if (doc->standalone == 1) out_ += " standalone=\"yes\"";
      if (doc->standalone == 0) out_ += " standalone=\"no\"";
      out_ += "?>\n";
    }
    for (xmlNodePtr c = doc->children; c; c = c->next) {
      Subtree(c);
      out_ += '\n';
    }
  }

  // Writes a node and everything under it, without recursion: a tree built
  // by a script may be deeper than any stack.
  void Subtree(xmlNodePtr top) {
    xmlNodePtr cur = top;
    for (;;) {
      // Going down happens when Open wrote a start tag that awaits its end tag. For <a><b/>x</a>:
      // a opens, b is written whole, x follows as its sibling, then the climb back closes a and
      // ends.
      if (Open(cur)) {
        cur = cur->children;
        continue;
      }
      // The test against top comes first, so the siblings and parents of the starting node are
      // never written when a script asks for the xml of one node.
      while (cur != top && cur->next == nullptr) {
        cur = cur->parent;
        Close(cur);
      }
      if (cur == top) return;
      cur = cur->next;
    }
  }

  std::string& text() { return out_; }

 private:
  void Markup(std::string_view m) {
    // Used for what cannot hold character references: names, comments, CDATA and instructions. A
    // character missing from the target encoding has no other spelling there, so writing stops
    // with an error. Text and attribute values do not pass through here. Pure ASCII skips the
    // lookup.
    bool ascii = true;
    for (char c : m)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (!ascii && !CanEncode(m, encoding_))
      throw Error(automation::kInvalidArgument,
                  "The document cannot be saved in " + encoding_ + ": \"" + std::string(m) +
                      "\" holds characters that it has no code for.",
                  "Microsoft.XMLDom");
    out_ += m;
  }

  // Gives true when the node is an element with children, whose end tag
  // Close writes later.
  bool Open(xmlNodePtr n) {
    switch (n->type) {
      case XML_ELEMENT_NODE: {
        out_ += '<';
        Markup(QualifiedName(n));
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
          auto an = reinterpret_cast<xmlNodePtr>(a);
          out_ += ' ';
          Markup(QualifiedName(an));
          out_ += "=\"";
          AppendEscapedAttribute(out_, Content(an));
          out_ += '"';
        }
        // An element with one empty text node still has a child, so it is written as a start and
        // an end tag, not in the short form.
        if (!n->children) {
          out_ += "/>";
          return false;
        }
        out_ += '>';
        return true;
      }
      case XML_TEXT_NODE:
        AppendEscapedText(out_, Str(n->content));
        return false;
      case XML_CDATA_SECTION_NODE: {
        // "]]>" cannot stand inside one section: split it over two.
        std::string c = Str(n->content);
        size_t pos;
        // The cut falls after "]]", so neither part holds the full terminator. For "a]]>b" the
        // sections hold "a]]" and ">b", which a parser reads back as the same text.
        while ((pos = c.find("]]>")) != std::string::npos) {
          out_ += "<![CDATA[";
          Markup(c.substr(0, pos + 2));
          out_ += "]]>";
          c.erase(0, pos + 2);
        }
        out_ += "<![CDATA[";
        Markup(c);
        out_ += "]]>";
        return false;
      }
      case XML_COMMENT_NODE:
        out_ += "<!--";
        Markup(Str(n->content));
        out_ += "-->";
        return false;
      case XML_PI_NODE:
        out_ += "<?";
        Markup(Str(n->name));
        // Without data there is no space after the target.
        if (n->content && *n->content) {
          out_ += ' ';
          Markup(Str(n->content));
        }
        out_ += "?>";
        return false;
      // Written by name. Returning false also keeps the walk from entering the node's children,
      // which belong to the entity.
      case XML_ENTITY_REF_NODE:
        out_ += '&';
        Markup(Str(n->name));
        out_ += ';';
        return false;
      case XML_DTD_NODE: {
        // libxml2 writes the document type itself; its output then gets the same encoding check as
        // other markup.
        xmlBufferPtr b = xmlBufferCreate();
        xmlNodeDump(b, n->doc, n, 0, 0);
        std::string dtd(reinterpret_cast<const char*>(xmlBufferContent(b)),
                        static_cast<size_t>(xmlBufferLength(b)));
        xmlBufferFree(b);
        Markup(dtd);
        return false;
      }
      default:
        return false;
    }
  }

  void Close(xmlNodePtr n) {
    // The name was already checked when Open wrote the start tag, so it is added directly.
    out_ += "</";
    out_ += QualifiedName(n);
    out_ += '>';
  }

  std::string encoding_;
  std::string out_;
};

// An encoding counts only when the document has a declaration to name it in; Writer and the final
// conversion must both be given this same value.
std::string EncodingOf(xmlDocPtr doc, bool declared) {
  return declared && doc->encoding ? Str(doc->encoding) : std::string();
}

// ---------------------------------------------------------------------------
// The objects.

Variant Nothing() { return Variant(ObjectPtr()); }
Variant Wrap(const TreePtr& t, xmlNodePtr n);
xmlNodePtr NodeArg(const TreePtr& t, const Args& a, size_t i);

// The raw parent pointer stays valid because the list holds the tree, and the tree does not free
// nodes that were removed.
class NodeList : public automation::Object {
 public:
  NodeList(TreePtr t, xmlNodePtr parent, bool withDeclaration)
      : tree_(std::move(t)), parent_(parent), declaration_(withDeclaration) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  std::string TypeName() const override { return "IXMLDOMNodeList"; }

 private:
  static const Members<NodeList>& Table() {
    // Built on first use and then shared by every list object; the other classes with a table do
    // the same.
    static const Members<NodeList> t = [] {
      Members<NodeList> m;
      m.Add("item", &NodeList::Item).Add("length", &NodeList::Length);
      return m;
    }();
    return t;
  }
  // The list is live, as the DOM's is; it is only read again after a change.
  const std::vector<xmlNodePtr>& Nodes() {
    // The cached flag is needed besides the version: a new list and an unchanged tree both have
    // version 0, and the list would otherwise be taken as already read.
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
    if (i < 0 || i >= Count()) return Nothing();
    // The declaration is not a libxml2 node, so it takes index 0 and the real children move up by
    // one. With a declaration and two children the length is 3, and item(2) is Nodes()[1].
    if (declaration_) {
      if (i == 0) return Variant(NewDeclarationNode(tree_));
      --i;
    }
    return Wrap(tree_, Nodes()[static_cast<size_t>(i)]);
  }
  Variant Length(const Args&) { return Variant(Count()); }

 public:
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
  Variant Value(const Args&) {
    std::string v = "version=\"" + (tree_->doc->version ? Str(tree_->doc->version) : "1.0") + "\"";
    if (tree_->doc->encoding) v += " encoding=\"" + Str(tree_->doc->encoding) + "\"";
    if (tree_->doc->standalone == 1) v += " standalone=\"yes\"";
    return Variant(v);
  }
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
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant>) override {
    // There is no table here, so names are folded by hand and compared with lower-case spellings.
    // An assignment falls through to the error, as does an unknown name.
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
    // The index counts down while the list is walked, so item(2) stops at the third attribute.
    // Running off the end gives Nothing.
    for (xmlAttrPtr p = element_->properties; p; p = p->next, --i)
      if (i == 0) return Wrap(tree_, reinterpret_cast<xmlNodePtr>(p));
    return Nothing();
  }
  Variant Length(const Args&) {
    int32_t n = 0;
    for (xmlAttrPtr p = element_->properties; p; p = p->next) ++n;
    return Variant(n);
  }
  Variant GetNamedItem(const Args& a) {
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(FindAttribute(element_, a.Text(0))));
  }
  Variant SetNamedItem(const Args& a);
  Variant RemoveNamedItem(const Args& a) {
    // The attribute is detached, not freed, so the object returned for it stays usable and can be
    // set on an element again.
    xmlAttrPtr old = FindAttribute(element_, a.Text(0));
    if (!old) return Nothing();
    Detach(*tree_, reinterpret_cast<xmlNodePtr>(old));
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(old));
  }
  TreePtr tree_;
  xmlNodePtr element_;
};

// Puts an attribute on an element, in the place of one of the same name.
// Gives the attribute it replaced, or null.
xmlAttrPtr PutAttribute(Tree& t, xmlNodePtr element, xmlAttrPtr attr) {
  if (element->type != XML_ELEMENT_NODE) Fail("Only an element can hold attributes.");
  if (attr->doc != t.doc) Fail("The attribute belongs to another document.");
  // Setting an attribute where it already is changes nothing. Without this test it would find
  // itself as the one to replace and be unlinked.
  if (attr->parent == element) return nullptr;
  // An attribute has one parent and one place in a list, so it must be removed from its element
  // before another can take it.
  if (attr->parent) Fail("The attribute is already in use by another element.");
  xmlAttrPtr old = FindAttribute(element, QualifiedName(reinterpret_cast<xmlNodePtr>(attr)));
  if (old) {
    // The new attribute takes over the exact position of the old one, so replacing does not change
    // the order in which attributes are listed and saved.
    attr->prev = old->prev;
    attr->next = old->next;
    if (old->prev)
      old->prev->next = attr;
    else
      element->properties = attr;
    if (old->next) old->next->prev = attr;
    old->prev = old->next = nullptr;
    old->parent = nullptr;
    // The element no longer owns the old attribute, so the tree has to take it over or it would
    // never be freed.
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

Variant AttributeMap::SetNamedItem(const Args& a) {
  xmlNodePtr n = NodeArg(tree_, a, 0);
  if (!IsAttribute(n)) Fail("SetNamedItem needs an attribute node.");
  PutAttribute(*tree_, element_, reinterpret_cast<xmlAttrPtr>(n));
  return Wrap(tree_, n);
}

// Members that the document and its nodes share: the child list and its
// changes.
template <class T>
void AddParentMembers(Members<T>& m) {
  // T supplies nodeType and xml itself; the child handlers come from ParentOps, whose member
  // pointers convert to pointers to members of T. A class using this has to derive from ParentOps.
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

// Works through the virtual accessors, so a document that has loaded something new acts on its new
// tree, while node objects keep the one they were made with.
class ParentOps {
 protected:
  virtual ~ParentOps() = default;
  virtual const TreePtr& tree() const = 0;
  virtual xmlNodePtr self() const = 0;
  virtual bool listsDeclaration() const { return false; }

 public:
  Variant ChildNodes(const Args&) {
    return Variant(ObjectPtr(std::make_shared<NodeList>(tree(), self(), listsDeclaration())));
  }
  Variant FirstChild(const Args&) {
    if (listsDeclaration() && tree()->declared)
      return Variant(NodeList::NewDeclarationNode(tree()));
    return Wrap(tree(), self()->children);
  }
  Variant LastChild(const Args&) { return Wrap(tree(), self()->last); }
  Variant HasChildNodes(const Args&) { return Variant(self()->children != nullptr); }
  Variant AppendChild(const Args& a) {
    xmlNodePtr child = NodeArg(tree(), a, 0);
    // The check precedes the unlinking: a child that may not go here stays at its old place. An
    // accepted child that is already in the tree is moved, not copied.
    CheckInsert(*tree(), self(), child);
    if (child->parent) xmlUnlinkNode(child);
    LinkChild(self(), child, nullptr);
    ++tree()->version;
    return Wrap(tree(), child);
  }
  Variant InsertBefore(const Args& a) {
    xmlNodePtr child = NodeArg(tree(), a, 0);
    xmlNodePtr before = nullptr;
    // A missing, non-object or null reference node leaves "before" null, which makes this an
    // append.
    if (a.size() > 1 && a[1].IsObject() && a[1].AsObject()) {
      before = NodeArg(tree(), a, 1);
      if (before->parent != self()) Fail("The reference node is not a child of this node.");
    }
    // Putting a node before itself changes nothing. Continuing would unlink it and then link it to
    // itself.
    if (before == child) return Wrap(tree(), child);
    CheckInsert(*tree(), self(), child);
    if (child->parent) xmlUnlinkNode(child);
    LinkChild(self(), child, before);
    ++tree()->version;
    return Wrap(tree(), child);
  }
  Variant RemoveChild(const Args& a) {
    xmlNodePtr child = NodeArg(tree(), a, 0);
    // An attribute's parent is its element too, so the parent test alone would let attributes be
    // removed as children.
    if (child->parent != self() || IsAttribute(child))
      Fail("The node to be removed is not a child of this node.");
    Detach(*tree(), child);
    return Wrap(tree(), child);
  }
};

class Node : public automation::Object, public ParentOps {
 public:
  Node(TreePtr t, xmlNodePtr n) : tree_(std::move(t)), node_(n) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  // Chosen from the node's kind at each call; it also names the object in the error messages of
  // the member table.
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
  xmlNodePtr node() const { return node_; }
  const Tree* owner() const { return tree_.get(); }

  Variant NodeTypeOf(const Args&) { return Variant(NodeType(node_)); }
  Variant Xml(const Args&) {
    // Not tied to the document's declared encoding, since the result is handed to the script as
    // text and not written to a file.
    Writer w("UTF-8");
    // Writer has no case for an attribute standing alone, so it is composed here.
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

  // One table serves every kind of node, so handlers that fit only some kinds test the kind
  // themselves and report the member as not found otherwise.
  static const Members<Node>& Table() {
    static const Members<Node> t = [] {
      Members<Node> m;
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
    if (!HasValue(node_)) return Variant(automation::Null{});
    // An attribute keeps its value in child nodes and has no content field of its own, so it must
    // be read through Content.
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
      // Needed for attributes' sake nowhere here: SetAttributeText raises the version itself, so
      // this covers the other kinds.
      ++tree_->version;
    }
  }
  Variant GetText(const Args&) { return Variant(Content(node_)); }
  void PutText(const Variant& v) {
    // Other kinds take the text as their value, and those without a value refuse it.
    if (node_->type != XML_ELEMENT_NODE) return PutNodeValue(v);
    std::string text = MendText(v.ToText());
    while (node_->children) Detach(*tree_, node_->children);
    LinkChild(node_, xmlNewDocText(tree_->doc, X(text)), nullptr);
    ++tree_->version;
  }
  Variant GetData(const Args& a) {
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
    // An attribute's libxml2 parent is its element, but the DOM says an attribute has no parent.
    if (IsAttribute(node_) || !node_->parent) return Nothing();
    // Gives a new Document object over the same tree, not the one the script loaded, so the two
    // share nodes but not the async flag or the parse error.
    if (node_->parent->type == XML_DOCUMENT_NODE) return Variant(NewDocumentFor(tree_));
    return Wrap(tree_, node_->parent);
  }
  // libxml2 chains attributes through the same pointers, but in the DOM they are not siblings.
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
    // Null tells a missing attribute from one that is present but empty.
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
    if (xmlAttrPtr p = FindAttribute(node_, name)) {
      SetAttributeText(*tree_, p, value);
      return {};
    }
    // The attribute gets its value before it is attached. Until then the tree's loose set owns it,
    // so an error on the way does not leak it.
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
    // Gives the attribute that was replaced, or Nothing when the name was new or the attribute was
    // already on this element.
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(old));
  }
  Variant RemoveAttribute(const Args& a) {
    NeedElement("removeAttribute");
    if (xmlAttrPtr p = FindAttribute(node_, a.Text(0)))
      Detach(*tree_, reinterpret_cast<xmlNodePtr>(p));
    return {};
  }

 public:
  static xmlAttrPtr NewAttribute(Tree& t, const std::string& name) {
    // xmlValidateName returns 0 for a good name, and the second argument 0 forbids blanks around
    // it. Colons pass, so "xmlns:p" can be set like any other attribute.
    if (xmlValidateName(X(name), 0) != 0)
      throw Error(automation::kInvalidArgument, "\"" + name + "\" is not a valid attribute name.",
                  "Microsoft.XMLDom");
    xmlAttrPtr p = xmlNewDocProp(t.doc, X(name), nullptr);
    if (!p) Fail("out of memory");
    t.loose.insert(reinterpret_cast<xmlNodePtr>(p));
    return p;
  }
  static ObjectPtr NewDocumentFor(const TreePtr& t);

 private:
  TreePtr tree_;
  xmlNodePtr node_;
};

// Makes a new object at each call, so two requests for one node give different objects with the
// same pointer. Identity has to be judged by the libxml2 pointer.
Variant Wrap(const TreePtr& t, xmlNodePtr n) {
  if (!n) return Nothing();
  if (n->type == XML_DOCUMENT_NODE) return Variant(Node::NewDocumentFor(t));
  return Variant(ObjectPtr(std::make_shared<Node>(t, n)));
}

xmlNodePtr NodeArg(const TreePtr& t, const Args& a, size_t i) {
  ObjectPtr o = a.ObjectArg(i);
  // A document, list or attribute map is not a Node and is refused here, as is an empty object
  // reference.
  auto* node = dynamic_cast<Node*>(o.get());
  if (!node)
    throw Error(automation::kTypeMismatch,
                "Type mismatch: argument " + std::to_string(i + 1) + " is not a node of a document",
                "Microsoft.XMLDom");
  // Compares trees, not script documents: a node kept from before a reload of the same document
  // belongs to the old tree and is refused.
  if (node->owner() != t.get()) Fail("The node belongs to another document.");
  return node->node();
}

class ParseError : public automation::Object {
 public:
  ParseError(int32_t code, std::string reason, int line, int column, std::string url)
      : code_(code),
        reason_(std::move(reason)),
        line_(line),
        column_(column),
        url_(std::move(url)) {}
  // A fixed record of one load: each member can be read, and an assignment ends in the error
  // below.
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant>) override {
    auto f = automation::FoldMemberName(m);
    if (k != CallKind::PropertyPut) {
      if (f == "errorcode") return Variant(code_);
      if (f == "reason") return Variant(reason_);
      if (f == "line") return Variant(int32_t{line_});
      if (f == "linepos") return Variant(int32_t{column_});
      if (f == "url") return Variant(url_);
    }
    throw Error(
        automation::kMemberNotFound,
        "Object doesn't support this property or method: IXMLDOMParseError." + std::string(m));
  }
  std::string TypeName() const override { return "IXMLDOMParseError"; }

 private:
  int32_t code_;
  std::string reason_;
  int line_, column_;
  std::string url_;
};

class Document : public automation::Object, public ParentOps {
 public:
  Document() : tree_(EmptyTree()) {}
  explicit Document(TreePtr t) : tree_(std::move(t)) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant> args) override {
    return Table().Invoke(*this, m, k, args);
  }
  std::string TypeName() const override { return "IXMLDOMDocument2"; }

  Variant NodeTypeOf(const Args&) { return Variant(int32_t{9}); }
  Variant Xml(const Args&) {
    Writer w(EncodingOf(tree_->doc, tree_->declared));
    w.Document(tree_->doc, tree_->declared);
    return Variant(std::move(w.text()));
  }

 private:
  const TreePtr& tree() const override { return tree_; }
  xmlNodePtr self() const override { return tree_->DocNode(); }
  bool listsDeclaration() const override { return tree_->declared; }

  static const Members<Document>& Table() {
    static const Members<Document> t = [] {
      Members<Document> m;
      AddParentMembers(m);
      m.Add("async", &Document::GetAsync, &Document::PutAsync)
          .Add("load", &Document::Load)
          .Add("loadXML", &Document::LoadXml)
          .Add("save", &Document::Save)
          .Add("documentElement", &Document::DocumentElement)
          .Add("createElement", &Document::CreateElement)
          .Add("createTextNode", &Document::CreateTextNode)
          .Add("createAttribute", &Document::CreateAttribute)
          .Add("createComment", &Document::CreateComment)
          .Add("parseError", &Document::GetParseError)
          .Add("nodeName", &Document::GetNodeName)
          .Add("nodeValue", &Document::GetNodeValue)
          .Add("text", &Document::GetText);
      return m;
    }();
    return t;
  }

  Variant GetAsync(const Args&) { return Variant(async_); }
  // Loading always completes before Load returns; the flag is kept for
  // scripts that read it back.
  void PutAsync(const Variant& v) { async_ = v.ToBool(); }

  Variant Load(const Args& a) {
    std::string path = a.Text(0);
    std::string bytes;
    // A file that cannot be read is not thrown to the script; it gives false and is described by
    // parseError, like a syntax error.
    try {
      bytes = filesystem::ReadWholeFile(path);
    } catch (const Error& e) {
      Failed(kFileNotFound, e.description(), 0, 0, path);
      return Variant(false);
    }
    return Loaded(Parse(bytes, false, path), path);
  }
  Variant LoadXml(const Args& a) { return Loaded(Parse(a.Text(0), true, ""), ""); }

  Variant Loaded(ParseOutcome r, const std::string& url) {
    if (!r.tree) {
      Failed(r.code, r.reason, r.line, r.column, url);
      return Variant(false);
    }
    // The old tree is released by this object only. Node objects that still refer to it keep it
    // alive.
    tree_ = std::move(r.tree);
    // Cleared so that GetParseError makes a fresh record with code 0.
    error_ = {};
    return Variant(true);
  }
  void Failed(int32_t code, std::string reason, int line, int column, std::string url) {
    // After a failure the document is empty; the content from before the load is not kept.
    tree_ = EmptyTree();
    error_ = std::make_shared<ParseError>(code, std::move(reason), line, column, std::move(url));
  }

  Variant Save(const Args& a) {
    std::string path = a.Text(0);
    if (path.empty())
      throw Error(automation::kInvalidArgument, "Save needs a file name.", "Microsoft.XMLDom");
    // The text is completely built and encoded before the write function is entered, so a missing
    // root or an unencodable name throws while an existing file is still untouched.
    filesystem::WriteFileAtomically(path, internal::Serialize(tree_->doc, tree_->declared));
    return {};
  }

  Variant DocumentElement(const Args&) { return Wrap(tree_, xmlDocGetRootElement(tree_->doc)); }

  Variant CreateElement(const Args& a) {
    std::string name = a.Text(0);
    if (xmlValidateName(X(name), 0) != 0)
      throw Error(automation::kInvalidArgument, "\"" + name + "\" is not a valid element name.",
                  "Microsoft.XMLDom");
    xmlNodePtr n = xmlNewDocNode(tree_->doc, nullptr, X(name), nullptr);
    return Made(n);
  }
  Variant CreateTextNode(const Args& a) {
    return Made(xmlNewDocText(tree_->doc, X(MendText(a.Text(0)))));
  }
  Variant CreateComment(const Args& a) {
    std::string text = MendText(a.Text(0));
    // XML forbids "--" inside a comment, and a final "-" would run into the closing "-->".
    if (text.find("--") != std::string::npos || (!text.empty() && text.back() == '-'))
      throw Error(automation::kInvalidArgument, "A comment cannot hold \"--\" or end with \"-\".",
                  "Microsoft.XMLDom");
    return Made(xmlNewDocComment(tree_->doc, X(text)));
  }
  Variant CreateAttribute(const Args& a) {
    xmlAttrPtr p = Node::NewAttribute(*tree_, a.Text(0));
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(p));
  }
  // A new node has no parent, so it is entered in the loose set at once; a script that drops it
  // without inserting it leaves it to the tree to free.
  Variant Made(xmlNodePtr n) {
    if (!n) Fail("out of memory");
    tree_->loose.insert(n);
    return Wrap(tree_, n);
  }

  Variant GetParseError(const Args&) {
    // Made on demand, so a script can read parseError.errorCode as 0 even before anything was
    // loaded.
    if (!error_) error_ = std::make_shared<ParseError>(0, "", 0, 0, "");
    return Variant(ObjectPtr(error_));
  }
  Variant GetNodeName(const Args&) { return Variant("#document"); }
  Variant GetNodeValue(const Args&) { return Variant(automation::Null{}); }
  Variant GetText(const Args&) {
    xmlNodePtr root = xmlDocGetRootElement(tree_->doc);
    return Variant(root ? Content(root) : std::string());
  }

  TreePtr tree_;
  bool async_ = true;
  ObjectPtr error_;
};

ObjectPtr Node::NewDocumentFor(const TreePtr& t) { return std::make_shared<Document>(t); }

// The variable exists for its initializer, which registers both class names when the program
// starts. Both create the same kind of document.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterEncodings();
  automation::RegisterSystemClass("Microsoft.XMLDom", [] { return NewDocument(); });
  automation::RegisterSystemClass("MSXML2.DOMDocument", [] { return NewDocument(); });
  return true;
}();

}  // namespace

namespace internal {

std::string Serialize(xmlDocPtr doc, bool declared) {
  // An empty document has nothing to save, and throwing here stops Save before it replaces a file.
  if (!xmlDocGetRootElement(doc))
    throw Error(automation::kUnexpected,
                "The document has no root element; saving it would leave an empty file.",
                "Microsoft.XMLDom");
  std::string encoding = EncodingOf(doc, declared);
  Writer w(encoding);
  w.Document(doc, declared);
  return EncodeDocument(w.text(), encoding);
}

}  // namespace internal

automation::ObjectPtr NewDocument() { return std::make_shared<Document>(); }

void RegisterEncodings() { codec::RegisterShiftJisHandler(); }

}  // namespace xml
