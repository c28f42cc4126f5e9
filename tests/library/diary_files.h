// Diaries and feeds as real files, for the library's tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "automation/object.h"

namespace diarytest {

// One entry in the form the mail conversion writes; a field with an empty
// name is left out.
std::string Entry(const std::string& subject, const std::string& date, const std::string& mailId);

// A diary file in Shift_JIS (code page 932) with the given entries (UTF-8
// XML text), starting with the template's declaration.
void WriteDiary(const std::filesystem::path& path, const std::vector<std::string>& entries);
// The same with the whole text given (to write odd forms).
void WriteDiaryText(const std::filesystem::path& path, const std::string& utf8Text);

// Another writer's edit of the same size: `bytes`, as many as the file
// holds, written over it in place, once the file clock has moved on. Gives
// what of the file's stamp tells the edit: empty when it is the same file
// with the same size and the same last bytes and only its change time
// moved (what such an edit is meant to be), else what differs. Raises
// std::runtime_error when the file cannot be written.
std::string OverwriteInPlace(const std::filesystem::path& path, std::string_view bytes);
// A copy of the file put in its place: the same bytes, another file.
void PutCopyInPlace(const std::filesystem::path& path);

struct Item {
  std::string about, title, date, link;
};
struct Feed {
  std::string root;                         // name of the root element
  std::vector<std::string> rootAttributes;  // "name=value", in order
  std::string about, title, description, link, language;
  std::vector<std::string> seq;  // rdf:resource of each rdf:li
  std::vector<Item> items;
};

// Loads a feed file with the document layer and takes it apart.
Feed ReadFeed(const std::filesystem::path& path);

// CreateRSSFile2 called through the class, late-bound.
void CreateFeed(automation::Object& activeX, const std::filesystem::path& feed,
                const std::filesystem::path& diary, const std::string& title,
                const std::string& link, const std::string& prefix, automation::Variant max);

}  // namespace diarytest
