/*
 * Turns a document into the bytes to be stored. Serialize picks the encoding, has a Writer build
 * the whole text as UTF-8 in `out_`, and hands that to EncodeDocument last. Subtree walks the
 * nodes in document order, with Open writing a node's start and Close the end tag of an element
 * that had children.
 */
#include "writer.h"

#include "automation/error.h"
#include "tree.h"
#include "xml/text.h"

namespace xml::internal {

using automation::Error;

void Writer::Document(xmlDocPtr doc, bool declared) {
  if (declared) {
    out_ += "<?xml version=\"" + (doc->version ? Str(doc->version) : "1.0") + "\"";
    if (!encoding_.empty()) out_ += " encoding=\"" + encoding_ + "\"";
    if (doc->standalone == 1) out_ += " standalone=\"yes\"";
    if (doc->standalone == 0) out_ += " standalone=\"no\"";
    out_ += "?>\n";
  }
  for (xmlNodePtr c = doc->children; c; c = c->next) {
    Subtree(c);
    out_ += '\n';
  }
}

// For <a><b/>t</a>, Open(a) gives true and leads to b, then to its neighbour t; t has no next
// node, so the walk climbs to a, closes it and stops. Testing against `top` keeps the walk from
// running on into the siblings of `top`.
void Writer::Subtree(xmlNodePtr top) {
  xmlNodePtr cur = top;
  for (;;) {
    if (Open(cur)) {
      cur = cur->children;
      continue;
    }
    while (cur != top && cur->next == nullptr) {
      cur = cur->parent;
      Close(cur);
    }
    if (cur == top) return;
    cur = cur->next;
  }
}

// Names, comments and CDATA sections cannot hold character references, so a character the encoding
// lacks has to stop the save. Pure ASCII skips the lookup.
void Writer::Markup(std::string_view m) {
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

bool Writer::Open(xmlNodePtr n) {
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
      // For "a]]>b" the first section gets "a]]" and ">b" is left for the next. Each pass drops at
      // least two characters, so the loop ends.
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
      if (n->content && *n->content) {
        out_ += ' ';
        Markup(Str(n->content));
      }
      out_ += "?>";
      return false;
    // Written as a reference, not expanded; its children belong to the entity, and returning false
    // keeps Subtree out of them.
    case XML_ENTITY_REF_NODE:
      out_ += '&';
      Markup(Str(n->name));
      out_ += ';';
      return false;
    case XML_DTD_NODE: {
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

// Open has already passed this same name through Markup, so it is not checked again.
void Writer::Close(xmlNodePtr n) {
  out_ += "</";
  out_ += QualifiedName(n);
  out_ += '>';
}

std::string EncodingOf(xmlDocPtr doc, bool declared) {
  return declared && doc->encoding ? Str(doc->encoding) : std::string();
}

std::string Serialize(xmlDocPtr doc, bool declared) {
  if (!xmlDocGetRootElement(doc))
    throw Error(automation::kUnexpected,
                "The document has no root element; saving it would leave an empty file.",
                "Microsoft.XMLDom");
  // One value serves the declaration, the checks in Markup and the final bytes, so that they
  // agree.
  std::string encoding = EncodingOf(doc, declared);
  Writer w(encoding);
  w.Document(doc, declared);
  return EncodeDocument(w.text(), encoding);
}

}  // namespace xml::internal
