// Names of unpacked attachments: what a sender writes is reduced to a
// plain base name that cannot reach outside the folder or replace a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace basp21 {

// A plain base name from a sender's file name (valid UTF-8): only the part
// after the last "/" or "\" (and after a drive "C:"), no control characters
// (C0, C1) nor invisible format characters (bidirectional marks,
// overrides and isolates, zero-width characters),
// ":" as "_", no leading dots or blanks, at most `maxBytes` bytes with the
// extension kept. Empty when nothing usable is left.
std::string SafeBaseName(std::string_view name, size_t maxBytes = 180);

// A name for a part that has none: "attachment" with an extension that
// fits the media type ("image/jpeg" gives attachment.jpg).
std::string FallbackName(std::string_view mediaType, std::string_view mediaSubtype);

// Creates a new file for `name` in `folder`, never replacing one: when the
// name is taken, "stem_2.ext", "stem_3.ext", ... are tried, from *number
// on (1 is the name itself), and *number is left at the one after the name
// taken, so that a caller writing many files of one name tries each once.
// Gives the open descriptor (O_WRONLY) and sets *path. Raises
// automation::Error.
int CreateUniqueFile(const std::filesystem::path& folder, const std::string& name,
                     std::filesystem::path* path, int* number);

}  // namespace basp21
