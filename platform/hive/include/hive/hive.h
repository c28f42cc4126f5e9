// The hive: the registry of this platform, kept in one SQLite database.
//
// Keys and value names compare without case and keep the case they were
// created with. Every write is one transaction: readers (other programs such
// as the web pages) never see half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hive {

enum class ValueType : int {
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  DWord = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  QWord = 11,        // REG_QWORD
};

// "REG_SZ" ... and back; nullopt for an unknown name.
std::optional<ValueType> ValueTypeFromName(std::string_view name);
const char* ValueTypeName(ValueType type);

struct Value {
  ValueType type = ValueType::String;
  std::string text;                  // String, ExpandString (UTF-8)
  std::vector<std::string> strings;  // MultiString
  std::vector<uint8_t> bytes;        // Binary
  uint64_t number = 0;               // DWord, QWord

  static Value String(std::string s, ValueType type = ValueType::String);
  static Value DWord(uint32_t n);
  static Value QWord(uint64_t n);
  static Value Multi(std::vector<std::string> s);
  static Value Binary(std::vector<uint8_t> b);
  bool operator==(const Value&) const = default;
};

// A refused or failed operation on the hive; the text says which key or value
// and why ("read-only hive", "no rights", ...).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits "HKLM\Software\Quillpost3" into its canonical form
// "HKEY_LOCAL_MACHINE\Software\Quillpost3" (root names long, no empty parts,
// no trailing "\"). Returns nullopt for an unknown root.
std::optional<std::string> CanonicalKey(std::string_view key);

// Folds a key path or value name for comparison.
std::string Fold(std::string_view text);

class Hive {
 public:
  // The folder that holds the hive: $QUILLPOST_PREFIX, else
  // $XDG_DATA_HOME/quillpost3, else $HOME/.local/share/quillpost3; raises
  // when none of them is set.
  static std::filesystem::path PrefixFolder();
  // The hive of the current prefix, opened on first use and again whenever
  // the prefix changes.
  static Hive& Default();

  // The hive of the current prefix: PrefixFolder() / "hive.sqlite".
  static std::filesystem::path DefaultFile();

  // A reader that may never write (the web pages, the tools' queries) opens
  // the hive for reading only: every write raises, and the file, its folder
  // and their modes stay untouched. A hive that is missing or that the
  // account may not read raises on the first read, with the reason.
  enum class Access { kReadWrite, kReadOnly };
  explicit Hive(std::filesystem::path file, Access access = Access::kReadWrite);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Keys are given with any root spelling; an unknown root raises.
  bool KeyExists(std::string_view key);
  std::optional<Value> GetValue(std::string_view key, std::string_view name);
  // Creates the key and every key above it as needed. A key or value name
  // holding NUL is refused: it could not be read back whole.
  void SetValue(std::string_view key, std::string_view name, const Value& value);
  void CreateKey(std::string_view key);
  bool DeleteValue(std::string_view key, std::string_view name);
  bool DeleteKey(std::string_view key);  // with everything below it

  // Runs `writes`, calls of this hive's writers, as one transaction: when it
  // raises, none of them is kept. Readers see all of them or none.
  void WriteTogether(const std::function<void()>& writes);

  // Names as stored, in the order of their folded form.
  std::vector<std::string> SubKeys(std::string_view key);
  std::vector<std::pair<std::string, Value>> Values(std::string_view key);

 private:
  struct Db;
  Db& Open(bool forWriting);
  std::filesystem::path file_;
  Access access_;
  std::unique_ptr<Db> db_;
  bool together_ = false;  // inside WriteTogether: the writers open no transaction
};

}  // namespace hive
