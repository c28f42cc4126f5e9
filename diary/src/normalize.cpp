#include "normalize.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <sys/stat.h>

#include <vector>

#include "sax.h"
#include "xml/text.h"

namespace diary {
namespace {

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string Qualified(const xmlChar* prefix, const xmlChar* local) {
  return prefix ? Str(prefix) + ":" + Str(local) : Str(local);
}

// The document written as the document object model saves it after a load:
// names as written, namespace declarations as the first attributes, text
// made only of white space dropped where it stands beside other nodes (it
// stays where it is an element's only child), no indentation, every
// top-level node on a line of its own, in the declared encoding.
class Normalizer {
 public:
  // Chunks of text go out through the encoder, so that the text in UTF-8
  // never stands whole beside the encoded bytes.
  static constexpr size_t kChunk = 1 << 20;

  void Begin(bool declared) { declared_ = declared; }
  bool failed() const { return failed_; }
  void GiveUp() { failed_ = true; }

  void StartElement(xmlParserCtxtPtr ctxt, const xmlChar* local, const xmlChar* prefix,
                    int namespaces, const xmlChar** ns, int attributes, const xmlChar** attrs) {
    if (failed_) return;
    EndCData();
    if (stack_.empty() && !started_) Declaration(ctxt);
    BeforeChild();
    std::string name = Qualified(prefix, local);
    text_ += '<';
    text_ += name;
    for (int i = 0; i < namespaces; ++i) {
      text_ += ns[2 * i] ? " xmlns:" + Str(ns[2 * i]) : std::string(" xmlns");
      text_ += "=\"";
      const std::string uri = Str(ns[2 * i + 1]);
      xml::AppendEscapedAttribute(
          text_, uri.find('&') == std::string::npos ? uri : Decoded(ctxt, ns[2 * i + 1]));
      text_ += '"';
    }
    for (int i = 0; i < attributes; ++i) {
      const xmlChar** a = attrs + 5 * i;
      text_ += ' ';
      text_ += Qualified(a[1], a[0]);
      text_ += "=\"";
      xml::AppendEscapedAttribute(text_, sax::AttributeValue(ctxt, a));
      text_ += '"';
    }
    stack_.push_back({std::move(name)});
    tagOpen_ = true;
  }

  void EndElement() {
    if (failed_) return;
    EndCData();
    EndText(true);
    Open& top = stack_.back();
    if (tagOpen_) {
      text_ += "/>";
      tagOpen_ = false;
    } else {
      text_ += "</" + top.name + ">";
    }
    stack_.pop_back();
    if (stack_.empty()) text_ += '\n';
    Flush(kChunk);
  }

  void Characters(const xmlChar* s, int len) {
    if (failed_ || stack_.empty()) return;
    EndCData();
    pending_.append(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
    inText_ = true;
  }

  // Sections right behind each other are one node, as the loader makes them.
  void CData(const xmlChar* s, int len) {
    if (failed_) return;
    if (!inCData_) {
      BeforeChild();
      inCData_ = true;
    }
    cdata_.append(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
  }

  void Comment(xmlParserCtxtPtr ctxt, const xmlChar* s) {
    if (failed_) return;
    Other(ctxt, "<!--" + Str(s) + "-->");
  }

  void Pi(xmlParserCtxtPtr ctxt, const xmlChar* target, const xmlChar* data) {
    if (failed_) return;
    std::string pi = "<?" + Str(target);
    if (data && *data) pi += " " + Str(data);
    Other(ctxt, pi + "?>");
  }

  // After the parse: the encoding the document says it has must be the one
  // the text was written in.
  void End(xmlParserCtxtPtr ctxt) {
    if (failed_) return;
    const std::string encoding =
        declared_ && ctxt->myDoc && ctxt->myDoc->encoding ? Str(ctxt->myDoc->encoding) : "";
    if (!started_ || encoding != encoding_) failed_ = true;
    Flush(0);
  }

  std::string& bytes() { return bytes_; }

 private:
  struct Open {
    std::string name;
    size_t children = 0;
  };

  static std::string Decoded(xmlParserCtxtPtr ctxt, const xmlChar* value) {
    xmlChar* d = xmlStringDecodeEntities(ctxt, value, XML_SUBSTITUTE_REF, 0, 0, 0);
    std::string out = Str(d);
    xmlFree(d);
    return out;
  }

  void Declaration(xmlParserCtxtPtr ctxt) {
    started_ = true;
    if (!declared_) return;
    const xmlDocPtr doc = ctxt->myDoc;
    encoding_ = ctxt->encoding                         ? Str(ctxt->encoding)
                : ctxt->input && ctxt->input->encoding ? Str(ctxt->input->encoding)
                                                       : "";
    text_ += "<?xml version=\"" + (doc && doc->version ? Str(doc->version) : "1.0") + "\"";
    if (!encoding_.empty()) text_ += " encoding=\"" + encoding_ + "\"";
    if (ctxt->standalone == 1) text_ += " standalone=\"yes\"";
    if (ctxt->standalone == 0) text_ += " standalone=\"no\"";
    text_ += "?>\n";
  }

  // A comment or processing instruction, inside the root or at the top.
  void Other(xmlParserCtxtPtr ctxt, const std::string& node) {
    EndCData();
    if (stack_.empty()) {
      if (!started_) Declaration(ctxt);
      text_ += node + '\n';
      return;
    }
    BeforeChild();
    text_ += node;
  }

  // A text ends where another node begins or its element ends. White space
  // alone stays only as its element's one child.
  void EndText(bool elementEnds) {
    if (!inText_) return;
    inText_ = false;
    Open& parent = stack_.back();
    bool white = true;
    for (char c : pending_) white = white && sax::IsSpace(static_cast<unsigned char>(c));
    const bool keep = !white || (parent.children == 0 && elementEnds);
    ++parent.children;
    if (keep) {
      CloseTag();
      xml::AppendEscapedText(text_, pending_);
    }
    pending_.clear();
  }

  void EndCData() {
    if (!inCData_) return;
    inCData_ = false;
    // "]]>" cannot stand inside one section: split it over two.
    size_t pos;
    while ((pos = cdata_.find("]]>")) != std::string::npos) {
      text_ += "<![CDATA[" + cdata_.substr(0, pos + 2) + "]]>";
      cdata_.erase(0, pos + 2);
    }
    text_ += "<![CDATA[" + cdata_ + "]]>";
    cdata_.clear();
  }

  void BeforeChild() {
    if (stack_.empty()) return;
    EndText(false);
    ++stack_.back().children;
    CloseTag();
  }

  void CloseTag() {
    if (!tagOpen_) return;
    text_ += '>';
    tagOpen_ = false;
  }

  void Flush(size_t above) {
    if (text_.size() <= above) return;
    bytes_ += xml::EncodeDocument(text_, encoding_);
    text_.clear();
  }

  bool declared_ = false, started_ = false, failed_ = false;
  std::string encoding_;
  std::vector<Open> stack_;
  bool tagOpen_ = false;
  bool inText_ = false, inCData_ = false;
  std::string pending_;  // the text run being gathered
  std::string cdata_;    // the section being gathered
  std::string text_;     // written, not yet encoded
  std::string bytes_;
};

Normalizer& N(void* ctx) { return sax::User<Normalizer>(ctx); }
xmlParserCtxtPtr C(void* ctx) { return static_cast<xmlParserCtxtPtr>(ctx); }

void OnStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int namespaces,
             const xmlChar** ns, int attributes, int, const xmlChar** attrs) {
  N(ctx).StartElement(C(ctx), local, prefix, namespaces, ns, attributes, attrs);
}
void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { N(ctx).EndElement(); }
void OnChars(void* ctx, const xmlChar* s, int len) { N(ctx).Characters(s, len); }
void OnCData(void* ctx, const xmlChar* s, int len) { N(ctx).CData(s, len); }
void OnComment(void* ctx, const xmlChar* s) { N(ctx).Comment(C(ctx), s); }
void OnPi(void* ctx, const xmlChar* target, const xmlChar* data) {
  N(ctx).Pi(C(ctx), target, data);
}
void OnReference(void* ctx, const xmlChar*) { N(ctx).GiveUp(); }
void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* ext, const xmlChar* sys) {
  xmlSAX2InternalSubset(ctx, name, ext, sys);
  N(ctx).GiveUp();
}
void OnEndDocument(void* ctx) {
  xmlSAX2EndDocument(ctx);
  N(ctx).End(C(ctx));
}

}  // namespace

std::optional<Normalized> NormalizeDiary(const std::string& path) {
  sax::File file(path);
  if (file.fd() < 0) return std::nullopt;
  Normalizer normalizer;
  // The new form is about as long as the file; room for it and for a
  // batch's entries, so that the bytes are never copied while they grow.
  struct stat st {};
  if (::fstat(file.fd(), &st) == 0)
    normalizer.bytes().reserve(static_cast<size_t>(st.st_size) +
                               static_cast<size_t>(st.st_size) / 8 + (2 << 20));
  Checksum64Stream sum;
  const xmlSAXHandler handler =
      sax::LoaderHandler({OnStart, OnEnd, OnChars, OnCData, OnComment, OnPi, OnReference,
                          OnInternalSubset, OnEndDocument});
  sax::Outcome outcome = sax::Run(
      path, handler, &normalizer,
      [&](char* into, size_t size) {
        ssize_t n = sax::ReadSome(file.fd(), into, size);
        if (n > 0) sum.Update(std::string_view(into, static_cast<size_t>(n)));
        return n;
      },
      [&](std::string_view first) { normalizer.Begin(sax::StartsWithDeclaration(first)); });
  if (!outcome.ok || normalizer.failed()) return std::nullopt;
  return Normalized{std::move(normalizer.bytes()), {sum.size(), sum.Final()}};
}

}  // namespace diary
