// While one of these lives, libxml2's messages on this thread come here
// instead of standard error, and the first error is kept for the caller's
// own report. For code that parses with libxml2 directly.
#pragma once

#include <libxml/parser.h>

#include <string>

namespace xml {

// How every document is parsed: nothing from the network, and messages to
// the caller (ParserMessages) rather than to standard error. A stream
// reader uses the same options, so that it sees what a load sees.
inline constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

class ParserMessages {
 public:
  ParserMessages();
  ~ParserMessages();
  ParserMessages(const ParserMessages&) = delete;
  ParserMessages& operator=(const ParserMessages&) = delete;

  // The first error, with its line when libxml2 gave one; empty if none.
  const std::string& first() const { return first_; }

 private:
  static void Structured(void* self, void* error);
  static void Generic(void* self, const char* format, ...);
  void* oldStructured_;
  void* oldStructuredContext_;
  void* oldGeneric_;
  void* oldGenericContext_;
  std::string first_;
  std::string pending_;  // a generic message arrives in pieces
};

}  // namespace xml
