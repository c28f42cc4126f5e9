/*
 * Gives callers registry access through a late-bound object whose three methods forward to the
 * free functions RegRead, RegWrite and RegDelete. Each of these splits its path into a key and a
 * value name, then works on the default hive. Reading turns a stored value into a Variant by its
 * stored type; writing builds the stored value from the Variant by the type name given. Errors of
 * the hive are rethrown as automation errors, so callers handle one kind.
 */
#include "registry/shell.h"

#include "automation/create.h"
#include "hive/hive.h"

namespace registry {
namespace {

using automation::Error;
using automation::Variant;

[[noreturn]] void Refused(const hive::Error& e) {
  throw Error(automation::kPermissionDenied, e.what(), "WshShell.RegWrite");
}

class Shell : public automation::Dispatch {
 public:
  Shell() {
    Method("RegRead", [](const Args& a) { return RegRead(a.Text(0)); });
    Method("RegWrite", [](const Args& a) {
      RegWrite(a.Text(0), a[1], a.TextOr(2, "REG_SZ"));
      return Variant();
    });
    Method("RegDelete", [](const Args& a) {
      RegDelete(a.Text(0));
      return Variant();
    });
  }
  std::string TypeName() const override { return "IWshShell3"; }
};

// The initializer runs when the library is loaded and makes the ProgID known; the constant exists
// only to trigger it.
[[maybe_unused]] const bool kRegistered = [] {
  automation::RegisterSystemClass("WScript.Shell", [] { return NewShell(); });
  return true;
}();

}  // namespace

ValuePath SplitValuePath(std::string_view path) {
  auto pos = path.rfind('\\');
  // Without a backslash the whole path is the key. Otherwise "HKCU\App\Size" gives "HKCU\App" and
  // "Size", while "HKCU\App\" gives "HKCU\App" and an empty name.
  if (pos == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, pos)), std::string(path.substr(pos + 1))};
}

Variant RegRead(std::string_view path) {
  auto p = SplitValuePath(path);
  std::optional<hive::Value> v;
  try {
    v = hive::Hive::Default().GetValue(p.key, p.name);
  } catch (const hive::Error& e) {
    throw Error(automation::kInvalidArgument, e.what(), "WshShell.RegRead");
  }
  if (!v)
    throw Error(automation::kInvalidArgument,
                "Unable to open registry key \"" + std::string(path) + "\" for reading.",
                "WshShell.RegRead");
  return ValueVariant(*v);
}

Variant ValueVariant(const hive::Value& v) {
  switch (v.type) {
    case hive::ValueType::DWord:
      // Values from 0x80000000 up come out negative: 0xFFFFFFFF reads as -1, and RegWrite turns -1
      // back into 0xFFFFFFFF.
      return Variant(static_cast<int32_t>(static_cast<uint32_t>(v.number)));
    case hive::ValueType::QWord:
      return Variant(static_cast<double>(v.number));
    case hive::ValueType::MultiString: {
      automation::Array a;
      for (auto& s : v.strings) a.emplace_back(s);
      return Variant(std::move(a));
    }
    case hive::ValueType::Binary: {
      automation::Array a;
      for (auto b : v.bytes) a.emplace_back(static_cast<int32_t>(b));
      return Variant(std::move(a));
    }
    default:
      return Variant(v.text);
  }
}

void RegWrite(std::string_view path, const Variant& value, std::string_view type) {
  auto t = hive::ValueTypeFromName(type);
  if (!t)
    throw Error(automation::kInvalidArgument,
                "Invalid registry value type \"" + std::string(type) + "\"", "WshShell.RegWrite");
  auto p = SplitValuePath(path);
  hive::Value v;
  switch (*t) {
    case hive::ValueType::DWord:
      v = hive::Value::DWord(static_cast<uint32_t>(value.ToInt32()));
      break;
    case hive::ValueType::QWord:
      v = hive::Value::QWord(static_cast<uint64_t>(value.ToDouble()));
      break;
    case hive::ValueType::Binary: {
      std::vector<uint8_t> bytes;
      if (value.IsArray()) {
        for (auto& b : value.AsArray()) bytes.push_back(static_cast<uint8_t>(b.ToInt32()));
      } else {
        uint32_t n = static_cast<uint32_t>(value.ToInt32());
        // A single number becomes four bytes, lowest first: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
      }
      v = hive::Value::Binary(std::move(bytes));
      break;
    }
    case hive::ValueType::MultiString: {
      std::vector<std::string> parts;
      if (value.IsArray())
        for (auto& s : value.AsArray()) parts.push_back(s.ToText());
      else
        parts.push_back(value.ToText());
      v = hive::Value::Multi(std::move(parts));
      break;
    }
    default:
      // The type goes along with the text, so that a REG_EXPAND_SZ is not stored as a plain
      // REG_SZ.
      v = hive::Value::String(value.ToText(), *t);
  }
  try {
    auto& h = hive::Hive::Default();
    // Thrown inside the try, so a bad root reaches the caller through Refused, just as a failed
    // SetValue does.
    if (!hive::CanonicalKey(p.key))
      throw hive::Error("Invalid root in registry key \"" + std::string(path) + "\".");
    h.SetValue(p.key, p.name, v);
  } catch (const hive::Error& e) {
    Refused(e);
  }
}

void RegDelete(std::string_view path) {
  auto p = SplitValuePath(path);
  try {
    auto& h = hive::Hive::Default();
    // An empty name, from a path that ends in a backslash or has none, removes the key itself
    // rather than its default value.
    bool removed = p.name.empty() ? h.DeleteKey(p.key) : h.DeleteValue(p.key, p.name);
    if (!removed)
      throw Error(automation::kInvalidArgument,
                  "Unable to remove registry key \"" + std::string(path) + "\".",
                  "WshShell.RegDelete");
  } catch (const hive::Error& e) {
    Refused(e);
  }
}

automation::ObjectPtr NewShell() { return std::make_shared<Shell>(); }

}  // namespace registry
