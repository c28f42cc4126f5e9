// "WScript.Shell": RegRead, RegWrite and RegDelete over the hive.
//
// A path names a value: its last part is the value name, and a path that ends
// in "\" names the key's default value. RegRead gives a REG_SZ or
// REG_EXPAND_SZ as text, a REG_DWORD as a number, a REG_QWORD as a number, a
// REG_MULTI_SZ as an array of texts and a REG_BINARY as an array of byte
// numbers. A missing key or value raises, and so does a refused write.
#pragma once

#include <string>
#include <string_view>

#include "automation/object.h"

namespace hive {
struct Value;
}

namespace registry {

struct ValuePath {
  std::string key;   // as given, without the last part
  std::string name;  // empty for the default value
};
// Splits a RegRead/RegWrite path at its last "\".
ValuePath SplitValuePath(std::string_view path);

automation::Variant RegRead(std::string_view path);
// What RegRead gives for a value already read: for readers that open the
// hive themselves and must see a value as the program's RegRead sees it.
automation::Variant ValueVariant(const hive::Value& value);
void RegWrite(std::string_view path, const automation::Variant& value,
              std::string_view type = "REG_SZ");
void RegDelete(std::string_view path);

automation::ObjectPtr NewShell();

}  // namespace registry
