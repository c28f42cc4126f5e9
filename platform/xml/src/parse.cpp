#include "parse.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <memory>
#include <vector>

#include "xml/dom.h"
#include "xml/errors.h"

namespace xml::internal {
namespace {

// After parsing: names as written (no namespaces), and no white-space text
// between nodes.

void Normalize(xmlDocPtr doc, xmlNodePtr n, std::vector<xmlNsPtr>& oldNs) {
  if (n->type == XML_ELEMENT_NODE) {
    if (n->nsDef) {
      // Declarations become ordinary attributes, in front of the others.
      xmlAttrPtr first = n->properties, last = nullptr;
      for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
        std::string name = ns->prefix ? "xmlns:" + Str(ns->prefix) : "xmlns";
        xmlAttrPtr a = xmlNewDocProp(doc, X(name), nullptr);
        // The parser keeps a declaration's value with "&" still written as
        // "&#38;" (ordinary attribute values it decodes itself); taken as
        // plain text, every load and save would escape it once more.
        for (xmlNodePtr c = xmlStringGetNodeList(doc, ns->href); c;) {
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
      last->next = first;
      if (first) first->prev = last;
      oldNs.push_back(n->nsDef);
      n->nsDef = nullptr;
    }
    if (n->ns) {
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
  if (n->children && n->children != n->last) {
    for (xmlNodePtr c = n->children; c;) {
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
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (b.size() >= 6 && b.substr(0, 5) == "<?xml" && space(b[5])) return true;
  if (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF") b.remove_prefix(2);
  return b.substr(0, 10) == std::string_view("<\0?\0x\0m\0l\0", 10) ||
         b.substr(0, 10) == std::string_view("\0<\0?\0x\0m\0l", 10);
}

// The encoding a declaration names; loadXML ignores it for reading (the text
// is already Unicode) but Save writes it.
std::string DeclaredEncoding(std::string_view text) {
  if (!StartsWithDeclaration(text)) return {};
  auto end = text.find("?>");
  auto decl = text.substr(0, end);
  auto pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  pos += 8;
  while (pos < decl.size() && (decl[pos] == ' ' || decl[pos] == '\t' || decl[pos] == '\r' ||
                               decl[pos] == '\n' || decl[pos] == '='))
    ++pos;
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return {};
  char q = decl[pos];
  auto close = decl.find(q, pos + 1);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(pos + 1, close - pos - 1));
}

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
    while (!stuck && xmlBufferLength(in.get()) > 0) {
      int before = xmlBufferLength(in.get());
      xmlCharEncInFunc(handler, out.get(), in.get());
      stuck = xmlBufferLength(in.get()) == before;
    }
    if (!stuck)
      text.assign(reinterpret_cast<const char*>(xmlBufferContent(out.get())),
                  static_cast<size_t>(xmlBufferLength(out.get())));
  }
  xmlCharEncCloseFunc(handler);
  return text;
}

}  // namespace

ParseOutcome Parse(std::string_view bytes, bool unicodeText, const std::string& url) {
  RegisterEncodings();
  std::string decoded;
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
  int options = kParseOptions | (unicodeText ? XML_PARSE_IGNORE_ENC : 0);
  xmlDocPtr d = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()),
                                  url.empty() ? nullptr : url.c_str(),
                                  unicodeText ? "UTF-8" : nullptr, options);
  if (d && !ctxt->wellFormed) {
    xmlFreeDoc(d);
    d = nullptr;
  }
  if (!d) {
    xmlErrorPtr e = xmlCtxtGetLastError(ctxt);
    r.code = kParseFailed;
    r.reason = !capture.first().empty() ? capture.first()
               : e && e->message        ? e->message
                                        : "The document is not well-formed.";
    while (!r.reason.empty() && (r.reason.back() == '\n' || r.reason.back() == ' '))
      r.reason.pop_back();
    if (e) r.line = e->line, r.column = e->int2;
    xmlFreeParserCtxt(ctxt);
    return r;
  }
  xmlFreeParserCtxt(ctxt);
  if (unicodeText) {
    if (d->encoding) xmlFree(const_cast<xmlChar*>(d->encoding));
    std::string enc = DeclaredEncoding(bytes);
    d->encoding = enc.empty() ? nullptr : xmlStrdup(X(enc));
  }
  std::vector<xmlNsPtr> oldNs;
  Normalize(d, reinterpret_cast<xmlNodePtr>(d), oldNs);
  for (auto ns : oldNs) xmlFreeNsList(ns);
  r.tree = std::make_shared<Tree>(d, StartsWithDeclaration(bytes));
  return r;
}

}  // namespace xml::internal
