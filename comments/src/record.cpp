/*
 * Keeps a small text record beside a comment file and reads it back only while its stamp matches
 * the open file. Both directions share one form of five lines, so a change to one needs the same
 * change in the other. A record that does not parse gives nullopt, and one that cannot be written
 * is dropped without an error.
 */
#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <string_view>
#include <vector>

#include "filesystem/fso.h"

namespace comments::internal {
namespace {

// Hex keeps a line break inside a value from splitting its line: "a\n" becomes "610a".
std::string ToHex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // For "4g" from_chars stops after the 4 without an error; only the pointer shows it.
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

}  // namespace

std::optional<Reply> RecordedLast(const std::string& path, int fd) {
  std::string text;
  try {
    text = filesystem::ReadWholeFile(path + ".checked");
  } catch (const std::exception&) {
    return std::nullopt;  // none, or not to be read: the file is read whole
  }
  // stamp, Seq, MailID, text, "end": one a line
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without its newline means a record cut short.
    if (end == std::string::npos) return std::nullopt;
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  if (lines.size() != 5 || lines[4] != "end") return std::nullopt;
  const std::optional<diary::FileStamp> recorded = diary::ParseStamp(lines[0]);
  if (!recorded || recorded->size == 0 || diary::StampOf(fd) != recorded) return std::nullopt;
  // Only Seq, MailID and text are filled in; the other fields keep their defaults.
  Reply last;
  auto [p, ec] = std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), last.sequence);
  auto mailId = FromHex(lines[2]), replyText = FromHex(lines[3]);
  if (ec != std::errc() || p != lines[1].data() + lines[1].size() || !mailId || !replyText)
    return std::nullopt;
  last.mailId = std::move(*mailId);
  last.text = std::move(*replyText);
  return last;
}

void RecordLast(const std::string& path, const diary::FileStamp& stamp, const Reply& last) {
  const std::string record = diary::FormatStamp(stamp) + "\n" + std::to_string(last.sequence) +
                             "\n" + ToHex(last.mailId) + "\n" + ToHex(last.text) + "\nend\n";
  // One fixed name will do, since AppendReply calls this while holding the file's lock.
  const std::string temp = path + ".checked.new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  close(fd);
  // The rename swaps the record in one step, so a reader finds the old one or the new one, not
  // half of either.
  if (!ok || rename(temp.c_str(), (path + ".checked").c_str()) != 0) unlink(temp.c_str());
}

}  // namespace comments::internal
