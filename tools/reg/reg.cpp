// reg: the registry from a shell, in the manner of the Windows tool.
//
//   reg query  KEY [/v NAME | /ve] [/s]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]          (FILE "-" is standard output)
//   reg import FILE                   (all of it or nothing)
//
// It works on the hive of the current prefix (QUILLPOST_PREFIX, else the
// account's data folder). Exit status 0 on success, 1 on any failure, with
// the reason on standard error.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automation/error.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "regfile.h"

namespace {

using hive::Value;
using hive::ValueType;

constexpr const char* kDone = "The operation completed successfully.";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";

constexpr const char* kUsage =
    "Usage:\n"
    "  reg query  KEY [/v NAME | /ve] [/s]\n"
    "  reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  reg export KEY FILE [/y]   (FILE - writes to standard output)\n"
    "  reg import FILE\n"
    "\n"
    "KEY      HKLM\\..., HKCU\\..., HKCR\\... (or the long root names)\n"
    "/v NAME  the value NAME; /ve the key's default value; /va every value of the key\n"
    "/t TYPE  REG_SZ (the default), REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_MULTI_SZ,\n"
    "         REG_BINARY\n"
    "/d DATA  the data: a text; a number for REG_DWORD/REG_QWORD (decimal or 0x hex);\n"
    "         items separated by \\0 (or /s SEPARATOR) for REG_MULTI_SZ; hex digits for\n"
    "         REG_BINARY\n"
    "/f       overwrite or delete without asking; /y overwrite the export file\n"
    "/s       with query: every key below as well\n"
    "Files are .reg text in UTF-8 (import also reads UTF-16 with a byte order mark).\n"
    "An import is taken whole or not at all; names may not hold control characters.\n"
    "Example: reg add \"HKLM\\Software\\Quillpost3\" /v POP3Interval /d 5 /f\n"
    "reg /? (or --help) prints this, reg --version the version.\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line of one command: its positional words and its options,
// which start with "/" or "-" and compare without case, as the Windows tool
// takes them. Only the options the command knows count as options, so that
// a file such as /tmp/settings.reg stays a positional word.
struct CommandLine {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;  // "v" -> NAME, "f" -> ""
  bool Has(const std::string& o) const { return options.count(o) > 0; }
  std::string Option(const std::string& o) const {
    auto it = options.find(o);
    return it == options.end() ? std::string() : it->second;
  }
};

CommandLine Parse(int argc, char** argv, const std::set<std::string>& flags,
                  const std::set<std::string>& withValue) {
  CommandLine cl;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    std::string name;
    if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      for (char c : a.substr(1))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!name.empty() && (flags.count(name) || withValue.count(name))) {
      if (cl.options.count(name)) throw UsageError("/" + name + " is given twice");
      if (withValue.count(name)) {
        if (i + 1 >= argc) throw UsageError("/" + name + " needs a value after it");
        cl.options[name] = argv[++i];
      } else {
        cl.options[name] = "";
      }
    } else if (a.size() > 1 && a[0] == '/' && a.find('/', 1) == std::string::npos &&
               a.find('.') == std::string::npos) {
      // "/x" with no further path part is a mistyped option, not a file.
      throw UsageError("unknown option " + a);
    } else {
      cl.words.push_back(a);
    }
  }
  return cl;
}

std::string KeyOf(const std::string& given) {
  auto canonical = hive::CanonicalKey(given);
  if (!canonical)
    throw UsageError("\"" + given +
                     "\" is not a registry key; it must begin with HKLM\\, HKCU\\ or HKCR\\");
  return *canonical;
}

// Asks on the terminal; false at once when nobody is there to answer, so a
// script never hangs on a question.
bool Confirm(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return false;
  std::cerr << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// The key as it was stored, each part with its own spelling, whatever
// spelling the command line used; nullopt when it does not exist.
std::optional<std::string> StoredKey(hive::Hive& h, const std::string& canonical) {
  if (!h.KeyExists(canonical)) return std::nullopt;
  size_t at = canonical.find('\\');
  if (at == std::string::npos) return canonical;
  std::string stored = canonical.substr(0, at);
  while (at != std::string::npos) {
    size_t next = canonical.find('\\', at + 1);
    const std::string part =
        canonical.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    std::string found = part;
    for (const auto& sub : h.SubKeys(stored))
      if (hive::Fold(sub) == hive::Fold(part)) found = sub;
    stored += "\\" + found;
    at = next;
  }
  return stored;
}

std::string DisplayName(const std::string& name) { return name.empty() ? "(Default)" : name; }

std::string DataText(const Value& v) {
  char buf[32];
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      return v.text;
    case ValueType::DWord:
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v.number));
      return buf;
    case ValueType::QWord:
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.number));
      return buf;
    case ValueType::MultiString: {
      std::string out;
      for (size_t i = 0; i < v.strings.size(); ++i) out += (i ? "\\0" : "") + v.strings[i];
      return out;
    }
    case ValueType::Binary: {
      std::string out;
      for (auto b : v.bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
      return out;
    }
  }
  return {};
}

void PrintValue(const std::string& name, const Value& v) {
  std::cout << "    " << DisplayName(name) << "    " << hive::ValueTypeName(v.type) << "    "
            << DataText(v) << "\n";
}

void QueryTree(hive::Hive& h, const std::string& key, bool recurse) {
  std::cout << "\n" << key << "\n";
  for (const auto& [name, value] : h.Values(key)) PrintValue(name, value);
  const auto subs = h.SubKeys(key);
  if (recurse) {
    for (const auto& sub : subs) QueryTree(h, key + "\\" + sub, true);
  } else {
    if (!subs.empty()) std::cout << "\n";
    for (const auto& sub : subs) std::cout << key << "\\" << sub << "\n";
  }
}

// The value that /v or /ve names; nullopt for the whole key.
std::optional<std::string> ValueNameOf(const CommandLine& cl) {
  if (cl.Has("v") && cl.Has("ve")) throw UsageError("give /v NAME or /ve, not both");
  if (cl.Has("v")) return cl.Option("v");
  if (cl.Has("ve")) return std::string();
  return std::nullopt;
}

// The typed key as it was stored, for a command that only reads it; says
// so on standard error when it does not exist.
std::optional<std::string> ExistingKey(hive::Hive& h, const std::string& typed) {
  auto found = StoredKey(h, KeyOf(typed));
  if (!found) std::cerr << kNotFound << "\n";
  return found;
}

int Query(int argc, char** argv) {
  auto cl = Parse(argc, argv, {"ve", "s"}, {"v"});
  if (cl.words.size() != 1) throw UsageError("reg query takes one KEY");
  hive::Hive h(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
  const auto found = ExistingKey(h, cl.words[0]);
  if (!found) return 1;
  const std::string& key = *found;
  if (auto name = ValueNameOf(cl)) {
    auto v = h.GetValue(key, *name);
    if (!v) {
      std::cerr << kNotFound << "\n";
      return 1;
    }
    // Shown with the spelling it was stored with, as a listing shows it.
    std::string stored = *name;
    for (const auto& [n, value] : h.Values(key))
      if (hive::Fold(n) == hive::Fold(*name)) stored = n;
    std::cout << "\n" << key << "\n";
    PrintValue(stored, *v);
    return 0;
  }
  QueryTree(h, key, cl.Has("s"));
  return 0;
}

uint64_t NumberOf(const std::string& data, uint64_t max, const char* type) {
  const std::string range = max == 0xffffffffu ? "0 to 4294967295 (or 0x0 to 0xFFFFFFFF)"
                                               : "0 to 18446744073709551615 (or 0x0 to "
                                                 "0xFFFFFFFFFFFFFFFF)";
  const bool hex = data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X');
  const std::string digits = hex ? data.substr(2) : data;
  uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else {
      ok = false;
      break;
    }
    const uint64_t base = hex ? 16 : 10;
    if (n > (max - static_cast<uint64_t>(d)) / base) {
      ok = false;
      break;
    }
    n = n * base + static_cast<uint64_t>(d);
  }
  if (!ok) throw UsageError("/d " + data + " is not a " + type + ": give a number from " + range);
  return n;
}

Value ValueOf(const CommandLine& cl) {
  const std::string typeName = cl.Has("t") ? cl.Option("t") : "REG_SZ";
  std::string upper;
  for (char c : typeName) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto type = hive::ValueTypeFromName(upper);
  if (!type)
    throw UsageError("/t " + typeName +
                     " is not a type of this registry; use REG_SZ, REG_EXPAND_SZ, REG_DWORD, "
                     "REG_QWORD, REG_MULTI_SZ or REG_BINARY");
  if (cl.Has("s") && *type != ValueType::MultiString)
    throw UsageError("/s SEPARATOR goes with /t REG_MULTI_SZ only");
  const bool given = cl.Has("d");
  const std::string data = cl.Option("d");
  switch (*type) {
    case ValueType::String:
    case ValueType::ExpandString:
      return Value::String(data, *type);
    case ValueType::DWord:
      return Value::DWord(given ? static_cast<uint32_t>(NumberOf(data, 0xffffffffu, "REG_DWORD"))
                                : 0);
    case ValueType::QWord:
      return Value::QWord(given ? NumberOf(data, ~uint64_t{0}, "REG_QWORD") : 0);
    case ValueType::MultiString: {
      const std::string sep = cl.Has("s") ? cl.Option("s") : "\\0";
      if (sep.empty()) throw UsageError("/s needs a separator of at least one character");
      std::vector<std::string> items;
      if (!data.empty()) {
        size_t start = 0;
        while (true) {
          size_t at = data.find(sep, start);
          items.push_back(data.substr(start, at == std::string::npos ? at : at - start));
          if (at == std::string::npos) break;
          start = at + sep.size();
        }
      }
      return Value::Multi(std::move(items));
    }
    case ValueType::Binary: {
      std::vector<uint8_t> bytes;
      auto digit = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c))
                   ? (std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                   : -1;
      };
      bool ok = data.size() % 2 == 0;
      for (size_t i = 0; ok && i < data.size(); i += 2) {
        int hi = digit(data[i]), lo = digit(data[i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok) bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      if (!ok)
        throw UsageError("/d " + data +
                         " is not REG_BINARY data: give an even number of hex digits, e.g. 0aff");
      return Value::Binary(std::move(bytes));
    }
  }
  throw UsageError("unknown type");
}

int Add(int argc, char** argv) {
  auto cl = Parse(argc, argv, {"ve", "f"}, {"v", "t", "d", "s"});
  if (cl.words.size() != 1) throw UsageError("reg add takes one KEY");
  const std::string key = KeyOf(cl.words[0]);
  if (key.find('\\') == std::string::npos)
    throw UsageError("values and keys go below a root key, not directly into " + key);
  auto name = ValueNameOf(cl);
  // As with the Windows tool, /t or /d without /v sets the default value.
  if (!name && (cl.Has("t") || cl.Has("d"))) name = std::string();
  if (auto fault = regtool::NameFault(key); !fault.empty())
    throw regtool::FormatError("the key name " + fault + "; nothing was changed");
  if (auto fault = regtool::NameFault(name.value_or("")); !fault.empty())
    throw regtool::FormatError("the value name " + fault + "; nothing was changed");
  auto& h = hive::Hive::Default();
  if (!name) {
    h.CreateKey(key);
    std::cout << kDone << "\n";
    return 0;
  }
  const Value value = ValueOf(cl);
  if (!cl.Has("f") && h.GetValue(key, *name)) {
    if (!Confirm("Value " + DisplayName(*name) + " exists, overwrite")) {
      std::cerr << "ERROR: the value " << DisplayName(*name) << " already exists under " << key
                << "; nothing was changed. Add /f to overwrite it.\n";
      return 1;
    }
  }
  h.SetValue(key, *name, value);
  std::cout << kDone << "\n";
  return 0;
}

int Delete(int argc, char** argv) {
  auto cl = Parse(argc, argv, {"ve", "va", "f"}, {"v"});
  if (cl.words.size() != 1) throw UsageError("reg delete takes one KEY");
  const std::string key = KeyOf(cl.words[0]);
  if ((cl.Has("v") || cl.Has("ve")) && cl.Has("va"))
    throw UsageError("give /v NAME, /ve or /va, not more than one");
  auto& h = hive::Hive::Default();
  if (!h.KeyExists(key)) {
    std::cerr << kNotFound << "\n";
    return 1;
  }
  auto name = ValueNameOf(cl);
  if (name && !h.GetValue(key, *name)) {
    std::cerr << kNotFound << "\n";
    return 1;
  }
  const std::string question = name           ? "Delete the registry value " + DisplayName(*name)
                               : cl.Has("va") ? "Delete all values under the registry key " + key
                                              : "Permanently delete the registry key " + key;
  if (!cl.Has("f") && !Confirm(question)) {
    std::cerr << "ERROR: nothing was deleted. Add /f to delete without being asked.\n";
    return 1;
  }
  if (name) {
    h.DeleteValue(key, *name);
  } else if (cl.Has("va")) {
    for (const auto& [n, v] : h.Values(key)) h.DeleteValue(key, n);
  } else {
    h.DeleteKey(key);
  }
  std::cout << kDone << "\n";
  return 0;
}

int Export(int argc, char** argv) {
  auto cl = Parse(argc, argv, {"y"}, {});
  if (cl.words.size() != 2) throw UsageError("reg export takes a KEY and a FILE");
  const std::filesystem::path file = cl.words[1];
  hive::Hive h(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
  // Exported with the spelling of the hive, so that an import recreates the
  // keys as they were and not as this command line typed them.
  const auto found = ExistingKey(h, cl.words[0]);
  if (!found) return 1;
  const std::string& key = *found;
  const std::string text = regtool::ExportKey(h, key);
  if (file == "-") {  // to standard output, for a look or a pipe
    std::cout << text << std::flush;
    return std::cout ? 0 : 1;
  }
  std::error_code ec;
  // A link is followed, so the file it names is replaced and the link stays;
  // a device or pipe (/dev/stdout) is written into, not replaced by a file.
  const auto status = std::filesystem::status(file, ec);  // of what a link names
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (std::filesystem::is_directory(status)) {
      std::cerr << "ERROR: " << file.string() << " is a folder; give a file name\n";
      return 1;
    }
    std::ofstream out(file, std::ios::binary);
    out << text;
    out.flush();
    if (!out) {
      std::cerr << "ERROR: cannot write " << file.string() << "\n";
      return 1;
    }
    return 0;
  }
  if (!cl.Has("y") && std::filesystem::exists(status)) {
    if (!Confirm("File " + file.string() + " already exists. Overwrite it")) {
      std::cerr << "ERROR: " << file.string()
                << " already exists; it was left as it was. Add /y to overwrite it.\n";
      return 1;
    }
  }
  filesystem::WriteFileAtomically(file, text);
  std::cout << kDone << "\n";
  return 0;
}

int Import(int argc, char** argv) {
  auto cl = Parse(argc, argv, {}, {});
  if (cl.words.size() != 1) throw UsageError("reg import takes one FILE");
  const std::filesystem::path file = cl.words[0];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    std::cerr << "ERROR: " << file.string() << ": no such file\n";
    return 1;
  }
  std::vector<regtool::Change> changes;
  try {
    changes = regtool::ParseRegFile(filesystem::ReadWholeFile(file));
  } catch (const regtool::FormatError& e) {
    std::cerr << "ERROR: " << file.string() << ", " << e.what() << "\nNothing was imported.\n";
    return 1;
  }
  auto& h = hive::Hive::Default();
  // One transaction for the whole file: a refused write keeps none of the
  // lines before it either, so a file is never half imported.
  size_t applied = 0;
  try {
    regtool::ApplyChanges(h, changes, &applied);
  } catch (const hive::Error& e) {
    std::cerr << "ERROR: " << file.string();
    if (applied < changes.size()) std::cerr << ", line " << changes[applied].line;
    std::cerr << ": " << e.what() << "\nNothing was imported.\n";
    return 1;
  }
  std::cout << kDone << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 1;
  }
  std::string command;
  for (const char* p = argv[1]; *p; ++p)
    command += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (command == "/?" || command == "-?" || command == "-h" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << "reg (Quillpost3) " QP_VERSION "\n";
    return 0;
  }
  try {
    if (command == "query") return Query(argc, argv);
    if (command == "add") return Add(argc, argv);
    if (command == "delete") return Delete(argc, argv);
    if (command == "export") return Export(argc, argv);
    if (command == "import") return Import(argc, argv);
    throw UsageError("unknown command \"" + std::string(argv[1]) + "\"");
  } catch (const UsageError& e) {
    std::cerr << "ERROR: Invalid syntax: " << e.what() << "\n" << kUsage;
  } catch (const regtool::FormatError& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  } catch (const hive::Error& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  } catch (const automation::Error& e) {
    std::cerr << "ERROR: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  }
  return 1;
}
