// The .reg text format of `reg export` and `reg import`:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Quillpost3]
//   @="default value"
//   "POP3Interval"="5"
//   "Count"=dword:0000002a
//   "Big"=hex(b):2a,00,00,00,00,00,00,00
//   "Bytes"=hex:01,02,ff
//   "Path"=hex(2):25,00,48,00,00,00        (UTF-16LE, NUL-terminated)
//   "List"=hex(7):61,00,00,00,62,00,00,00,00,00
//   "Gone"=-
//   [-HKEY_LOCAL_MACHINE\Software\Old]
//
// We write UTF-8 without a byte order mark and CR LF line ends; we read
// UTF-8 (with or without the mark) and UTF-16 with its mark, as files saved
// by other registry editors are.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hive/hive.h"

namespace regtool {

// A file or a value that the format cannot carry; the text says where.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One change that a .reg file asks for, in the order of the file.
struct Change {
  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::CreateKey;
  std::string key;   // canonical ("HKEY_LOCAL_MACHINE\...")
  std::string name;  // "" for the default value
  hive::Value value;
  int line = 0;
};

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Why a key path or value name cannot be written by these tools, or "" when
// it can: a name must be UTF-8 without NUL or any other control character
// (U+0001 to U+001F, U+007F to U+009F). A listing would show such a name cut
// or garbled, and a .reg file could not carry it back.
std::string NameFault(std::string_view name);

// Reads a whole file; raises FormatError naming the line at the first fault,
// so that a file is taken whole or not at all.
std::vector<Change> ParseRegFile(std::string_view bytes);

// Makes the changes in the hive as one write: when the hive refuses one, it
// raises hive::Error and none of them stays; `*done` then counts the changes
// before the refused one.
void ApplyChanges(hive::Hive& hive, const std::vector<Change>& changes, size_t* done);

// The .reg text of `key` (as the hive spells it) and every key below it.
// Raises FormatError for a name or text that the format cannot carry (a name
// with a NameFault, a text that is not UTF-8), rather than writing a file
// that would not read back the same.
std::string ExportKey(hive::Hive& hive, const std::string& storedKey);

}  // namespace regtool
