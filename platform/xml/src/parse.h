// Inside the document layer: reading a document's text into a tree, with
// names as written (no namespaces) and no white-space text between nodes.
// Only the layer's own sources include this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tree.h"

// The layer's own, shared between its sources and not exported from the
// shared library: other code reaches the layer through include/ alone.
#pragma GCC visibility push(hidden)

namespace xml::internal {

constexpr int32_t kParseFailed = static_cast<int32_t>(0x80004005u);   // E_FAIL
constexpr int32_t kFileNotFound = static_cast<int32_t>(0x800C0006u);  // INET_E_OBJECT_NOT_FOUND

struct ParseOutcome {
  TreePtr tree;
  std::string reason;
  int32_t code = 0;
  int line = 0, column = 0;
};

// Parses `bytes`, a file's (read in the encoding its declaration names) or,
// with `unicodeText`, a text already in UTF-8 (whose declared encoding Save
// writes). Gives a tree, or why there is none.
ParseOutcome Parse(std::string_view bytes, bool unicodeText, const std::string& url);

}  // namespace xml::internal

#pragma GCC visibility pop
