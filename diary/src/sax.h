// Inside the diary module: libxml2's push parser driven over a source of
// bytes, with the XML layer's parse options and messages, as the document
// object model's load parses.
#pragma once

#include <libxml/parser.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace diary::sax {

bool IsSpace(unsigned char c);
bool AllWhiteSpace(const xmlChar* s, int len);
// Whether a document's first bytes begin with an XML declaration, as the
// loader tells it (after a byte-order mark, also in UTF-16).
bool StartsWithDeclaration(std::string_view bytes);

class File {
 public:
  explicit File(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};
ssize_t ReadSome(int fd, char* into, size_t size);
ssize_t ReadAt(int fd, char* into, size_t size, int64_t at);

// Where the parser's bytes come from: gives up to `size` bytes, 0 at the
// end, -1 with errno on a read error.
using Source = std::function<ssize_t(char* into, size_t size)>;

// A reader's own callbacks. Characters also gets the white space a
// document type could call ignorable; endDocument runs after the loader's.
struct Callbacks {
  startElementNsSAX2Func startElement;
  endElementNsSAX2Func endElement;
  charactersSAXFunc characters;
  cdataBlockSAXFunc cdata;
  commentSAXFunc comment;
  processingInstructionSAXFunc pi;
  referenceSAXFunc reference;
  internalSubsetSAXFunc internalSubset;  // should call xmlSAX2InternalSubset
  void (*endDocument)(void* ctx) = nullptr;
};

// The handler the loader itself uses (SAX2, the prolog and entities handled
// as a load handles them), with the reader's callbacks.
xmlSAXHandler LoaderHandler(const Callbacks& callbacks);

struct Outcome {
  bool ok = false;
  int readError = 0;
  std::string reason;  // why it is not well-formed
};

// Parses what `source` gives with `handler`; each callback finds `user` in
// the parser context's _private. `begin` sees the first bytes before they
// are parsed.
Outcome Run(const std::string& url, xmlSAXHandler handler, void* user, const Source& source,
            const std::function<void(std::string_view first)>& begin);

// An attribute value of a startElementNs callback (`attribute` points at
// its five fields), as the document object model holds it.
std::string AttributeValue(void* ctx, const xmlChar** attribute);

// The parser context's user object.
template <class T>
T& User(void* ctx) {
  return *static_cast<T*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

}  // namespace diary::sax
