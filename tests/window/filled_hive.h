// A hive as a running installation has it: every setting filled, the three
// folders and the two files present. The window tests and the screenshot
// start from it.
#pragma once

#include <filesystem>
#include <string>

namespace windowtest {

struct Installation {
  std::filesystem::path mailFolder;     // BASP21TempDir
  std::filesystem::path attachFolder;   // BASP21AttachFileTempDir
  std::filesystem::path publishFolder;  // AttachFileDir
  std::filesystem::path diaryFile;      // SaveXMLFile
  std::filesystem::path commentFile;    // SaveCommnetXMLFile
};

// Registers the three components and the library in the current prefix and
// fills the settings key; folders and files are made under `root`. Throws
// std::runtime_error when a component cannot be registered.
Installation FillHive(const std::filesystem::path& root);

inline constexpr const char* kKey = "HKLM\\Software\\Quillpost3\\";

// The stored text of a value; "<missing>" when there is none.
std::string StoredValue(const std::string& name);

}  // namespace windowtest
