/*
 * Keeps the checks' working files in one temporary directory, made at the first request for a path
 * and shared by later ones, and holds the text predicates they judge output by. A finding goes out
 * through Fail as Broken, while trouble with the scratch files themselves is a std::runtime_error.
 */
#include "scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fuzzchecks/checks.h"
#include "xml/text.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace {

const fs::path& Folder() {
  static const fs::path folder = [] {
    std::string tmpl = (fs::temp_directory_path() / "qp-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot make a scratch folder in " + tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Folder(), ec);
    });
    return fs::path(tmpl);
  }();
  return folder;
}

}  // namespace

// Nothing is created at the path, so the caller makes the file or directory. Asking again for a
// name deletes what the earlier call's user left there.
fs::path Fresh(std::string_view name) {
  fs::path p = Folder() / name;
  fs::remove_all(p);
  return p;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still reaches
  // the test below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Fail(const std::string& what) { throw Broken(what); }

std::string Shown(std::string_view text) {
  std::string out = "\"";
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size() && i < 200; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes are escaped too, so a literal \x0a in the text shows as \x5cx0a and
    // not as a line feed.
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + (text.size() > 200 ? "\"..." : "\"");
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (xml::NextUtf8(text, i) < 0) return false;
  return true;
}

bool HasControl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

bool IsFixedFormDate(std::string_view t) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (t.size() != shape.size()) return false;
  // Once this passes, num meets only digits.
  for (size_t i = 0; i < t.size(); ++i)
    if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return false;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is known to be 1 to 12 here, so the index holds. 2024/02/29 passes with 28 + 1,
  // 1900/02/29 fails against 28.
  return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

}  // namespace fuzzchecks
