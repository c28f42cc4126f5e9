/*
 * Puts a script-facing document object over a libxml2 tree. Calls arrive by member name, and one
 * shared table routes them to methods that work on the current tree. Both ways of loading end in
 * the same step, which swaps in the new tree or, on failure, an empty one with an error object.
 * Created nodes belong to the tree's document but have no parent yet. Static initialisation
 * registers the encodings and then the class names.
 */
#include "xml/dom.h"

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <utility>

#include "automation/create.h"
#include "automation/error.h"
#include "codec.h"
#include "filesystem/fso.h"
#include "node.h"
#include "parse.h"
#include "writer.h"
#include "xml/text.h"

namespace xml {
namespace internal {

using automation::CallKind;
using automation::Error;
using automation::ObjectPtr;
using automation::Variant;
using Args = automation::Dispatch::Args;

namespace {

// Never changes once built: each failed load makes a new object, so a script that kept an earlier
// one still reads the old values.
class ParseError : public automation::Object {
 public:
  ParseError(int32_t code, std::string reason, int line, int column, std::string url)
      : code_(code),
        reason_(std::move(reason)),
        line_(line),
        column_(column),
        url_(std::move(url)) {}
  Variant Invoke(std::string_view m, CallKind k, std::span<Variant>) override {
    auto f = automation::FoldMemberName(m);
    // A put skips the look-ups even for a known name and ends in the not-found error, which keeps
    // the members read-only.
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

  // Built on first use and shared by all documents. It holds member pointers, so Invoke has to
  // pass the instance along.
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
    try {
      bytes = filesystem::ReadWholeFile(path);
    } catch (const Error& e) {
      Failed(kFileNotFound, e.description(), 0, 0, path);
      return Variant(false);
    }
    return Loaded(Parse(bytes, false, path), path);
  }
  Variant LoadXml(const Args& a) { return Loaded(Parse(a.Text(0), true, ""), ""); }

  // A null tree is the only sign of failure; the code is not consulted. Success drops the old
  // error, so parseError then reports 0.
  Variant Loaded(ParseOutcome r, const std::string& url) {
    if (!r.tree) {
      Failed(r.code, r.reason, r.line, r.column, url);
      return Variant(false);
    }
    tree_ = std::move(r.tree);
    error_ = {};
    return Variant(true);
  }
  // The previous content is gone after a failed load, and the empty tree keeps the other methods
  // from meeting a null tree_.
  void Failed(int32_t code, std::string reason, int line, int column, std::string url) {
    tree_ = EmptyTree();
    error_ = std::make_shared<ParseError>(code, std::move(reason), line, column, std::move(url));
  }

  Variant Save(const Args& a) {
    std::string path = a.Text(0);
    if (path.empty())
      throw Error(automation::kInvalidArgument, "Save needs a file name.", "Microsoft.XMLDom");
    // The whole text is built before the write starts, so an exception in Serialize leaves the
    // file untouched.
    filesystem::WriteFileAtomically(path, internal::Serialize(tree_->doc, tree_->declared));
    return {};
  }

  Variant DocumentElement(const Args&) { return Wrap(tree_, xmlDocGetRootElement(tree_->doc)); }

  Variant CreateElement(const Args& a) {
    std::string name = a.Text(0);
    // The 0 forbids surrounding blanks, and "my item" fails too. A colon passes: "a:b" becomes an
    // element with that whole name and no namespace.
    if (xmlValidateName(X(name), 0) != 0)
      throw Error(automation::kInvalidArgument, "\"" + name + "\" is not a valid element name.",
                  "Microsoft.XMLDom");
    xmlNodePtr n = xmlNewDocNode(tree_->doc, nullptr, X(name), nullptr);
    return Made(n);
  }
  Variant CreateTextNode(const Args& a) {
    // The text is taken literally, so "a&b" stays three characters in the node; a control
    // character such as 0x01 becomes U+FFFD.
    return Made(xmlNewDocText(tree_->doc, X(MendText(a.Text(0)))));
  }
  Variant CreateComment(const Args& a) {
    std::string text = MendText(a.Text(0));
    // "a--b" is not allowed inside a comment, and a final "-" would be written as "--->".
    if (text.find("--") != std::string::npos || (!text.empty() && text.back() == '-'))
      throw Error(automation::kInvalidArgument, "A comment cannot hold \"--\" or end with \"-\".",
                  "Microsoft.XMLDom");
    return Made(xmlNewDocComment(tree_->doc, X(text)));
  }
  Variant CreateAttribute(const Args& a) {
    xmlAttrPtr p = NewAttribute(*tree_, a.Text(0));
    // The cast works because xmlAttr and xmlNode begin with the same fields; only those may be
    // read through the result.
    return Wrap(tree_, reinterpret_cast<xmlNodePtr>(p));
  }
  Variant Made(xmlNodePtr n) {
    if (!n) Fail("out of memory");
    // Freeing the document does not reach a node without a parent, so it is recorded here, before
    // Wrap can throw.
    tree_->loose.insert(n);
    return Wrap(tree_, n);
  }

  Variant GetParseError(const Args&) {
    // Made on demand with code 0 and kept, so repeated reads without a load in between return the
    // same object.
    if (!error_) error_ = std::make_shared<ParseError>(0, "", 0, 0, "");
    return Variant(ObjectPtr(error_));
  }
  Variant GetNodeName(const Args&) { return Variant("#document"); }
  Variant GetNodeValue(const Args&) { return Variant(automation::Null{}); }
  Variant GetText(const Args&) {
    xmlNodePtr root = xmlDocGetRootElement(tree_->doc);
    // A document without a root element, such as a new one, gives an empty string.
    return Variant(root ? Content(root) : std::string());
  }

  TreePtr tree_;
  bool async_ = true;
  ObjectPtr error_;
};

}  // namespace

// The new object shares the tree but has its own async flag and error. A later load through it
// replaces only its own tree_.
ObjectPtr NewDocumentFor(const TreePtr& t) { return std::make_shared<Document>(t); }

namespace {

[[maybe_unused]] const bool kRegistered = [] {
  RegisterEncodings();
  automation::RegisterSystemClass("Microsoft.XMLDom", [] { return NewDocument(); });
  automation::RegisterSystemClass("MSXML2.DOMDocument", [] { return NewDocument(); });
  return true;
}();

}  // namespace
}  // namespace internal

automation::ObjectPtr NewDocument() { return std::make_shared<internal::Document>(); }

// Repeated calls are harmless: the handler is registered once per process.
void RegisterEncodings() { codec::RegisterShiftJisHandler(); }

}  // namespace xml
