#include "web/sanitize.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "xml/text.h"

namespace web {
namespace {

enum class Policy { kUnwrap, kKeep, kDrop };

struct ElementRule {
  const char* name;
  Policy policy;
  bool isVoid = false;
};

// Elements not listed lose their tags and keep their content, filtered
// by the same rules.
constexpr ElementRule kElements[] = {
    {"a", Policy::kKeep},
    {"abbr", Policy::kKeep},
    {"b", Policy::kKeep},
    {"big", Policy::kKeep},
    {"blockquote", Policy::kKeep},
    {"br", Policy::kKeep, true},
    {"caption", Policy::kKeep},
    {"cite", Policy::kKeep},
    {"code", Policy::kKeep},
    {"dd", Policy::kKeep},
    {"del", Policy::kKeep},
    {"div", Policy::kKeep},
    {"dl", Policy::kKeep},
    {"dt", Policy::kKeep},
    {"em", Policy::kKeep},
    {"h1", Policy::kKeep},
    {"h2", Policy::kKeep},
    {"h3", Policy::kKeep},
    {"h4", Policy::kKeep},
    {"h5", Policy::kKeep},
    {"h6", Policy::kKeep},
    {"hr", Policy::kKeep, true},
    {"i", Policy::kKeep},
    {"ins", Policy::kKeep},
    {"li", Policy::kKeep},
    {"mark", Policy::kKeep},
    {"ol", Policy::kKeep},
    {"p", Policy::kKeep},
    {"pre", Policy::kKeep},
    {"q", Policy::kKeep},
    {"rp", Policy::kKeep},
    {"rt", Policy::kKeep},
    {"ruby", Policy::kKeep},
    {"s", Policy::kKeep},
    {"small", Policy::kKeep},
    {"span", Policy::kKeep},
    {"strike", Policy::kKeep},
    {"strong", Policy::kKeep},
    {"sub", Policy::kKeep},
    {"sup", Policy::kKeep},
    {"table", Policy::kKeep},
    {"tbody", Policy::kKeep},
    {"td", Policy::kKeep},
    {"tfoot", Policy::kKeep},
    {"th", Policy::kKeep},
    {"thead", Policy::kKeep},
    {"tr", Policy::kKeep},
    {"u", Policy::kKeep},
    {"ul", Policy::kKeep},
    // Code, inert markup, and what is shown only where this page never is
    // (without scripts, without frames or plug-ins): gone with everything
    // inside, since their text is no text of the mail.
    {"head", Policy::kDrop},
    {"iframe", Policy::kDrop},
    {"noembed", Policy::kDrop},
    {"noframes", Policy::kDrop},
    {"noscript", Policy::kDrop},
    {"script", Policy::kDrop},
    {"style", Policy::kDrop},
    {"template", Policy::kDrop},
    {"title", Policy::kDrop},
    // Every other element goes with its tags and attributes, and its text
    // stays: embedding and form elements, pictures, and the elements the
    // parser does not know as empty (embed, source, track, wbr ...), into
    // which it puts all that follows them.
};

const ElementRule* FindElement(const char* name) {
  for (const auto& r : kElements)
    if (std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

bool AllDigits(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value to write for an attribute of an element, or nullopt to leave the
// attribute out.
std::optional<std::string> AttributeValue(std::string_view element, std::string_view name,
                                          const std::string& value) {
  if (name == "title" || name == "lang") return value;
  if (name == "dir")
    return value == "ltr" || value == "rtl" || value == "auto" ? std::optional(value)
                                                               : std::nullopt;
  if (element == "a" && name == "href") return AllowedUrl(value);
  if ((element == "td" || element == "th") && (name == "colspan" || name == "rowspan"))
    return AllDigits(value, 3) ? std::optional(value) : std::nullopt;
  if (element == "ol" && name == "start")
    return AllDigits(value, 6) ? std::optional(value) : std::nullopt;
  return std::nullopt;
}

std::string NodeText(const xmlNode* node) {
  xmlChar* c = xmlNodeGetContent(node);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

void WriteStartTag(std::string& out, const xmlNode* node, const char* name) {
  out += '<';
  out += name;
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (!a->name || a->ns) continue;
    std::string attrName = reinterpret_cast<const char*>(a->name);
    for (char& c : attrName)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto value = AttributeValue(name, attrName, NodeText(reinterpret_cast<const xmlNode*>(a)));
    if (!value) continue;
    out += ' ';
    out += attrName;
    out += "=\"";
    xml::AppendEscapedAttribute(out, xml::MendText(*value));
    out += '"';
  }
  // A link out of the diary tells the other site nothing and gets no hold
  // on the page.
  if (std::strcmp(name, "a") == 0) out += " rel=\"nofollow noopener noreferrer\"";
  out += '>';
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

}  // namespace

std::optional<std::string> AllowedUrl(std::string_view url) {
  // Browsers cut leading and trailing controls and spaces and drop tabs and
  // line breaks anywhere, so "java\tscript:" is a script URL to them.
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string clean;
  for (char c : url.substr(b, e - b)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    clean += c;
  }
  size_t colon = clean.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = clean[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool letter = c >= 'a' && c <= 'z';
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return std::nullopt;
    scheme += c;
  }
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
  return clean;
}

std::string SanitizeHtml(std::string_view html) {
  std::string out;
  if (html.empty()) return out;
  std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
      html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
  if (!doc) return out;

  // The parser puts the fragment into the body of a whole document (and
  // text straight inside it into a paragraph); only that body is written.
  const xmlNode* body = nullptr;
  for (const xmlNode* n = xmlDocGetRootElement(doc.get()); n && !body; n = n->next)
    for (const xmlNode* c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && c->name &&
          std::strcmp(reinterpret_cast<const char*>(c->name), "body") == 0) {
        body = c;
        break;
      }
  if (!body) return out;
  // Iterative, so that deep nesting costs no stack. An entry is either a
  // node to visit or the end tag to write once its children are done.
  struct Step {
    const xmlNode* node;
    const char* endTag;
  };
  std::vector<Step> stack;
  for (const xmlNode* n = body->children; n; n = n->next) stack.push_back({n, nullptr});
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.endTag) {
      out += "</";
      out += step.endTag;
      out += '>';
      continue;
    }
    const xmlNode* node = step.node;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content)
        xml::AppendEscapedText(out, xml::MendText(reinterpret_cast<const char*>(node->content)));
      continue;
    }
    if (node->type != XML_ELEMENT_NODE || !node->name) continue;  // comments, PIs
    const char* name = reinterpret_cast<const char*>(node->name);
    const ElementRule* rule = FindElement(name);
    Policy policy = rule ? rule->policy : Policy::kUnwrap;
    if (policy == Policy::kDrop) continue;
    if (policy == Policy::kKeep) {
      WriteStartTag(out, node, rule->name);
      // A void element has no content; what the parser put in one all the
      // same (a prefixed name, <x:hr>text</x:hr>, is filled as an unknown
      // element and then named by its last part) follows it, as text of
      // the mail.
      if (!rule->isVoid) stack.push_back({nullptr, rule->name});
    }
    // Children go on the stack last first, so that the first comes off first.
    size_t mark = stack.size();
    for (const xmlNode* c = node->children; c; c = c->next) stack.push_back({c, nullptr});
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
  return out;
}

}  // namespace web
