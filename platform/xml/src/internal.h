// Inside the document layer; only its own sources and tests include this.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace xml::internal {

// The bytes Save writes for a document: the declaration (when it has one),
// every top-level node, in the declared encoding. Raises when the document
// has no root element or its markup has characters the encoding lacks.
std::string Serialize(xmlDocPtr doc, bool declared);

}  // namespace xml::internal
