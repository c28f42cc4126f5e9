/*
 * Turns an attachment's name as sent into a new file open for writing. The name is first reduced
 * to its last path part, filtered character by character and shortened; an empty result tells the
 * caller to take a name by media type instead. The creation step then looks for a number that is
 * free. The text functions step through UTF-8 by its lead bytes and count on valid input. The
 * running number belongs to the caller, so no state is kept between calls.
 */
#include "names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "automation/error.h"
#include "basp21/basp21.h"

namespace basp21 {
namespace {

// Bytes of the UTF-8 character that starts at s[i].
size_t CharLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut short at the end of `s` is not read past it, and the result is at least 1 for
  // any i inside `s`, so the loops that add it always advance.
  return std::min(n, s.size() - i);
}

// Cuts `s` to at most `max` bytes on a character boundary.
std::string CutUtf8(std::string_view s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    size_t n = CharLength(s, end);
    // Tested before adding, so a character that would straddle the limit is left out whole: two
    // three-byte characters with a `max` of 4 give 3 bytes.
    if (end + n > max) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

// The code point of the UTF-8 character of `n` bytes at s[i].
uint32_t CodePoint(std::string_view s, size_t i, size_t n) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives its low bits, each further byte six more: E2 80 AE goes 0x2, 0x80, 0x202E,
  // an override that IsControlOrFormat catches.
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Controls and invisible format characters: bidirectional overrides and
// isolates would show "gpj.exe" as "exe.jpg", and the others make two
// names that look alike differ.
bool IsControlOrFormat(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || cp == 0x061C || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string SafeBaseName(std::string_view name, size_t maxBytes) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  // Has to come before the loop below, which would turn the colon into "_" and give C_photo.jpg.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name = name.substr(2);  // "C:photo.jpg" is photo.jpg on the sender's drive C
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = CharLength(name, i);
    if (IsControlOrFormat(CodePoint(name, i, n))) {
      // dropped
    } else if (name[i] == ':') {
      out += '_';  // the importer cuts names at ":", which would lose the extension
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  // Done after the loop, so that a dropped invisible character cannot shield a leading dot. A name
  // of dots alone, such as "..", ends up empty.
  size_t b = 0;
  while (b < out.size() && (out[b] == '.' || out[b] == ' ')) ++b;
  out.erase(0, b);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > maxBytes) {
    size_t dot = out.rfind('.');
    // An ending of more than 16 bytes, dot included, is not taken for an extension and is cut like
    // the rest. With the limit of 180, a long name in ".jpeg" keeps up to 175 bytes before it.
    // `maxBytes` must not be smaller than the extension, or the subtraction wraps.
    std::string ext = (dot != std::string::npos && out.size() - dot <= 16) ? out.substr(dot) : "";
    out = CutUtf8(out, maxBytes - ext.size()) + ext;
  }
  return out;
}

std::string FallbackName(std::string_view type, std::string_view subtype) {
  struct Entry {
    const char* type;
    const char* subtype;
    const char* ext;
  };
  static const Entry kTable[] = {
      {"image", "jpeg", ".jpg"},      {"image", "jpg", ".jpg"},      {"image", "pjpeg", ".jpg"},
      {"image", "png", ".png"},       {"image", "gif", ".gif"},      {"image", "bmp", ".bmp"},
      {"image", "webp", ".webp"},     {"image", "heic", ".heic"},    {"image", "tiff", ".tif"},
      {"text", "plain", ".txt"},      {"text", "html", ".html"},     {"text", "csv", ".csv"},
      {"application", "pdf", ".pdf"}, {"message", "rfc822", ".eml"}, {"video", "mp4", ".mp4"},
      {"video", "3gpp", ".3gp"},      {"audio", "mpeg", ".mp3"},     {"application", "zip", ".zip"},
  };
  // strcasecmp needs a terminated string, which a view does not promise, hence the copy.
  auto same = [](std::string_view a, const char* b) {
    return strcasecmp(std::string(a).c_str(), b) == 0;
  };
  for (auto& e : kTable)
    if (same(type, e.type) && same(subtype, e.subtype)) return std::string("attachment") + e.ext;
  return "attachment.bin";
}

int CreateUniqueFile(const std::filesystem::path& folder, const std::string& name,
                     std::filesystem::path* path, int* number) {
  size_t dot = name.rfind('.');
  // A name whose only dot comes first counts as all stem: ".profile" is followed by ".profile_2",
  // while "a.tar.gz" is followed by "a.tar_2.gz".
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  // `n` is the caller's own counter, so numbers found taken are skipped in later calls too. The
  // success path raises it by hand, since returning bypasses the loop's increment.
  for (int& n = *number; n < 100000; ++n) {
    std::string candidate = n == 1 ? name : stem + "_" + std::to_string(n) + ext;
    auto p = folder / candidate;
    // O_EXCL makes the test for a free name and the creation one step: a file that appears in
    // between gives EEXIST and the next number is tried. Other errors would recur for each number,
    // so they end the search.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      *path = p;
      ++n;
      return fd;
    }
    if (errno != EEXIST)
      throw automation::Error(automation::kPermissionDenied,
                              "cannot create " + p.string() + ": " + std::strerror(errno),
                              kErrorSource);
  }
  throw automation::Error(automation::kFileExists,
                          "no free name for " + name + " in " + folder.string(), kErrorSource);
}

}  // namespace basp21
