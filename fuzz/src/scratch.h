// The small tools the checks share: one scratch folder per process, whole
// files in and out, and the text rules the checks hold outputs to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzchecks {

// A folder of this process's own, made on first use and removed at exit.
// `Fresh` gives the path of `name` inside it with whatever was there removed.
std::filesystem::path Fresh(std::string_view name);

void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
std::string ReadBytes(const std::filesystem::path& path);

// Raises Broken with the text.
[[noreturn]] void Fail(const std::string& what);

// The text for a message: control characters and non-ASCII bytes as \xNN,
// cut after 200 bytes.
std::string Shown(std::string_view text);

bool IsUtf8(std::string_view text);
bool HasControl(std::string_view text);  // C0 controls and DEL

// "yyyy/mm/dd hh:mm:ss" naming a day of the calendar, years 1 to 9999 (a
// leap second is allowed, as the mail date format allows it).
bool IsFixedFormDate(std::string_view text);

}  // namespace fuzzchecks
