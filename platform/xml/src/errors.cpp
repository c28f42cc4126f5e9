/*
 * Keeps the first error libxml2 reports while a ParserMessages object exists. The constructor
 * saves the handlers in force and installs its own, and the destructor puts the saved ones back,
 * so nested objects must end in reverse order of creation. Both callbacks fill first_ only while
 * it is empty, so later errors don't replace the first.
 */
#include "xml/errors.h"

#include <libxml/xmlerror.h>

#include <cstdarg>
#include <cstdio>

namespace xml {

ParserMessages::ParserMessages()
    : oldStructured_(reinterpret_cast<void*>(xmlStructuredError)),
      oldStructuredContext_(xmlStructuredErrorContext),
      oldGeneric_(reinterpret_cast<void*>(xmlGenericError)),
      oldGenericContext_(xmlGenericErrorContext) {
  xmlSetStructuredErrorFunc(this, [](void* self, xmlErrorPtr e) { Structured(self, e); });
  xmlSetGenericErrorFunc(this, &ParserMessages::Generic);
}

ParserMessages::~ParserMessages() {
  xmlSetStructuredErrorFunc(oldStructuredContext_,
                            reinterpret_cast<xmlStructuredErrorFunc>(oldStructured_));
  xmlSetGenericErrorFunc(oldGenericContext_, reinterpret_cast<xmlGenericErrorFunc>(oldGeneric_));
}

namespace {
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

void ParserMessages::Structured(void* self, void* error) {
  auto* m = static_cast<ParserMessages*>(self);
  auto* e = static_cast<xmlErrorPtr>(error);
  // Warnings rank below XML_ERR_ERROR and are dropped.
  if (!m->first_.empty() || !e || !e->message || e->level < XML_ERR_ERROR) return;
  m->first_ = Trimmed(e->message);
  if (e->line > 0) m->first_ += " (line " + std::to_string(e->line) + ")";
}

void ParserMessages::Generic(void* self, const char* format, ...) {
  auto* m = static_cast<ParserMessages*>(self);
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  m->pending_ += buf;
  // A message can arrive in pieces over several calls, so they gather in pending_ until a newline
  // shows up.
  if (m->pending_.find('\n') == std::string::npos) return;
  if (m->first_.empty()) m->first_ = Trimmed(m->pending_);
  m->pending_.clear();
}

}  // namespace xml
