// Inside the diary module: a diary that another program wrote, brought into
// the form a load of the whole file and a save give, in one pass over the
// file and without a tree of it.
#pragma once

#include <optional>
#include <string>

#include "diary/identity.h"

namespace diary {

struct Normalized {
  std::string bytes;      // what a load and a save would write
  FileIdentity identity;  // of the file as it was read
};

// Nothing when the file does not parse, cannot be read, or holds what only
// the tree handles here (a document type, entity references); the caller
// then loads it whole, which also says why it cannot be read.
std::optional<Normalized> NormalizeDiary(const std::string& path);

}  // namespace diary
