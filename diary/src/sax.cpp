/*
 * Drives libxml2's push parser over any byte source, one buffer of at most 64 KiB at a time.
 * LoaderHandler mixes the library's default SAX2 handlers with a reader's callbacks, and Run feeds
 * that handler, passing the reader's object through the parser context. A read error is reported
 * apart from malformed XML, so a caller can tell the two. The small helpers serve the callbacks
 * and the sources.
 */
#include "sax.h"

#include <fcntl.h>
#include <libxml/parserInternals.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "automation/error.h"
#include "xml/dom.h"
#include "xml/errors.h"

namespace diary::sax {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An empty run counts as white space.
bool AllWhiteSpace(const xmlChar* s, int len) {
  for (int i = 0; i < len; ++i)
    if (!IsSpace(s[i])) return false;
  return true;
}

bool StartsWithDeclaration(std::string_view b) {
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  // The white space must follow, or "<?xml-stylesheet" would pass for a declaration.
  if (b.size() >= 6 && b.substr(0, 5) == "<?xml" && IsSpace(static_cast<unsigned char>(b[5])))
    return true;
  if (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF") b.remove_prefix(2);
  // The patterns hold zero bytes, so their length of 10 is given; otherwise each would end at its
  // first zero.
  return b.substr(0, 10) == std::string_view("<\0?\0x\0m\0l\0", 10) ||
         b.substr(0, 10) == std::string_view("\0<\0?\0x\0m\0l", 10);
}

// A failed open leaves fd() negative, which the destructor skips.
File::File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t ReadSome(int fd, char* into, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Leaves the descriptor's own file position where it was, unlike ReadSome.
ssize_t ReadAt(int fd, char* into, size_t size, int64_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, at);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A null callback also replaces the library's default, so that event is dropped; only a null
// endDocument keeps the default.
xmlSAXHandler LoaderHandler(const Callbacks& c) {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  xmlSAXVersion(&sax, 2);
  sax.startElement = nullptr;
  sax.endElement = nullptr;
  sax.startElementNs = c.startElement;
  sax.endElementNs = c.endElement;
  sax.characters = c.characters;
  sax.ignorableWhitespace = c.characters;
  sax.cdataBlock = c.cdata;
  sax.comment = c.comment;
  sax.processingInstruction = c.pi;
  sax.reference = c.reference;
  sax.internalSubset = c.internalSubset;
  if (c.endDocument) sax.endDocument = c.endDocument;
  return sax;
}

Outcome Run(const std::string& url, xmlSAXHandler handler, void* user, const Source& source,
            const std::function<void(std::string_view first)>& begin) {
  xml::RegisterEncodings();
  Outcome result;
  char buf[1 << 16];
  ssize_t n = source(buf, sizeof buf);
  if (n < 0) {
    result.readError = errno;
    return result;
  }
  begin(std::string_view(buf, static_cast<size_t>(n)));
  xml::ParserMessages capture;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, url.c_str());
  if (!ctxt) throw automation::Error(automation::kUnexpected, "out of memory");
  // The context was created without any bytes, so no callback can have run before this is set.
  ctxt->_private = user;
  xmlCtxtUseOptions(ctxt, xml::kParseOptions);
  bool ok = true;
  try {
    while (n > 0) {
      if (xmlParseChunk(ctxt, buf, static_cast<int>(n), 0) != 0) {
        ok = false;
        break;
      }
      n = source(buf, sizeof buf);
      if (n < 0) result.readError = errno;
    }
    // The closing call makes a document that is cut off, or empty, count as an error.
    if (ok && result.readError == 0) ok = xmlParseChunk(ctxt, nullptr, 0, 1) == 0;
  } catch (...) {
    // Freeing the context does not free its document, so that goes first, here and below.
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
    throw;
  }
  result.ok = ok && result.readError == 0 && ctxt->wellFormed;
  // Filled in even on success; it means something only when ok is false and readError is 0.
  result.reason = !capture.first().empty() ? capture.first() : "it is not well-formed";
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  return result;
}

// The value is not zero-terminated: a[3] and a[4] mark its start and end.
std::string AttributeValue(void* ctx, const xmlChar** a) {  // local name, prefix, URI, value, end
  const int len = static_cast<int>(a[4] - a[3]);
  std::string_view raw(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(len));
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  // Without entity replacement the parser hands "&" over as "&#38;".
  xmlChar* decoded = xmlStringLenDecodeEntities(static_cast<xmlParserCtxtPtr>(ctx), a[3], len,
                                                XML_SUBSTITUTE_REF, 0, 0, 0);
  std::string value = decoded ? reinterpret_cast<const char*>(decoded) : "";
  xmlFree(decoded);
  return value;
}

}  // namespace diary::sax
