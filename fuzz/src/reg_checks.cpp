// A .reg file as `reg import` takes it: what was imported exports, and the
// export imports again to the very same keys and values, both into an empty
// hive and over the one it came from.
#include <string>

#include "checks_impl.h"
#include "hive/hive.h"
#include "regfile.h"
#include "scratch.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRoots[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                  "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

std::string TypeAndData(const hive::Value& v) {
  std::string out = hive::ValueTypeName(v.type);
  out += " " + Shown(v.text) + " #" + std::to_string(v.number) + " [";
  for (const auto& s : v.strings) out += Shown(s) + ",";
  out += "] " + std::to_string(v.bytes.size()) + " bytes";
  return out;
}

// Every key (as stored) and value of the hive, one line each, in order.
void Dump(hive::Hive& h, const std::string& key, std::string& out) {
  out += "[" + Shown(key) + "]\n";
  for (const auto& [name, value] : h.Values(key))
    out += "  " + Shown(name) + " = " + TypeAndData(value) + "\n";
  for (const auto& sub : h.SubKeys(key)) Dump(h, key + "\\" + sub, out);
}
std::string Dump(hive::Hive& h) {
  std::string out;
  for (const char* root : kRoots) Dump(h, root, out);
  return out;
}

// Each key just below a root, exported on its own, as `reg export` does.
std::vector<std::string> Exports(hive::Hive& h) {
  std::vector<std::string> files;
  for (const char* root : kRoots)
    for (const auto& sub : h.SubKeys(root)) {
      const std::string key = std::string(root) + "\\" + sub;
      try {
        files.push_back(regtool::ExportKey(h, key));
      } catch (const regtool::FormatError& e) {
        Fail("an imported key does not export: " + Shown(key) + ": " + e.what());
      }
    }
  return files;
}

void Import(hive::Hive& h, const std::string& file, const char* what) {
  std::vector<regtool::Change> changes;
  try {
    changes = regtool::ParseRegFile(file);
  } catch (const regtool::FormatError& e) {
    Fail(std::string(what) + " does not import: " + e.what() + "\n" + Shown(file));
  }
  size_t done = 0;
  try {
    regtool::ApplyChanges(h, changes, &done);
  } catch (const hive::Error& e) {
    Fail(std::string(what) + " is refused by the hive: " + e.what());
  }
}

// A hive in a folder of its own, so that no journal of an earlier one is left.
fs::path HiveFile(std::string_view name) {
  fs::path folder = Fresh(name);
  fs::create_directory(folder);
  return folder / "hive.db";
}

void ImportExportImport(std::string_view input) {
  std::vector<regtool::Change> changes;
  try {
    changes = regtool::ParseRegFile(input);
  } catch (const regtool::FormatError&) {
    return;  // refused whole, with the line
  }
  hive::Hive first(HiveFile("first"));
  size_t done = 0;
  try {
    regtool::ApplyChanges(first, changes, &done);
  } catch (const hive::Error&) {
    // The changes before the refused one stay, as the command says; they
    // must export and import like any others.
  }
  const std::string before = Dump(first);
  const std::vector<std::string> exported = Exports(first);

  hive::Hive second(HiveFile("second"));
  for (const auto& file : exported) Import(second, file, "the export");
  const std::string copied = Dump(second);
  if (copied != before)
    Fail("the export imported into an empty hive gives other keys or values:\n" + before +
         "--- after export and import:\n" + copied);

  for (const auto& file : exported) Import(first, file, "the export");
  const std::string over = Dump(first);
  if (over != before)
    Fail("the export imported over its own hive changes it:\n" + before +
         "--- after export and import:\n" + over);
}

}  // namespace

const Check kReg = {"reg", "reg import, export and import again give the same keys and values",
                    ImportExportImport};

}  // namespace fuzzchecks
