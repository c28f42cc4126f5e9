#include "attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "faults.h"
#include "hive/hive.h"
#include "mail_folder.h"
#include "settings/text.h"
#include "state_files.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

// Server-side scripts and handlers (a server that maps handlers by every
// extension of a name runs x.php.jpg), pages and documents a browser runs
// script in (HTML, and XML, which runs script in elements of the XHTML
// namespace), and the server's own configuration files.
constexpr std::array<std::string_view, 47> kActive = {
    "php",  "php2",  "php3",  "php4", "php5", "php6",     "php7",     "php8", "phps", "pht",
    "phtm", "phtml", "phar",  "inc",  "asp",  "aspx",     "asa",      "ascx", "ashx", "jsp",
    "jspx", "cgi",   "fcgi",  "pl",   "py",   "rb",       "sh",       "html", "htm",  "shtml",
    "shtm", "stm",   "xhtml", "xhtm", "xht",  "xml",      "xsl",      "xslt", "rdf",  "xul",
    "mml",  "svg",   "svgz",  "js",   "mjs",  "htaccess", "htpasswd",
};

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  std::string s = (ec ? p : a).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void CheckUnpackedAttachment(const std::string& path, const fs::path& unpackFolder) {
  // A file item that names anything else was forged, or the component went
  // astray: nothing of the mail is published.
  auto refuse = [&](const std::string& detail) {
    throw MailFault(automation::kInvalidArgument,
                    "添付ファイル「" + path +
                        "」は、取り出した添付ファイルのフォルダーにある"
                        "このメールだけのファイルではありません",
                    "添付ファイルはどれも公開していません。" + TryAgainAdvice(), detail);
  };
  const fs::path file = fs::path(Absolute(path));
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == ".." ||
      file.parent_path().string() != Absolute(unpackFolder))
    refuse("not a file in the unpacking folder " + unpackFolder.string());
  // Opened, not merely looked at: a symlink or a special file never
  // passes, whatever it points to.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) refuse(std::string("cannot be opened as a plain file: ") + std::strerror(errno));
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  ::close(fd);
  if (!ok) refuse("not a plain file of its own (a link or a special file)");
}

bool IsActiveExtension(std::string_view extension) {
  const std::string lower = settings::LowerCase(extension);
  for (auto a : kActive)
    if (lower == a) return true;
  return false;
}

std::string PublishedName(std::string_view fileName) {
  std::string out;
  bool changed = false;
  size_t start = 0;
  // Leading dots: a hidden or configuration file on the server.
  while (start < fileName.size() && fileName[start] == '.') {
    out += '_';
    ++start;
    changed = true;
  }
  bool lastActive = false;
  bool first = true;
  while (start <= fileName.size()) {
    size_t dot = fileName.find('.', start);
    std::string_view part = fileName.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // After the number the first part is an extension too, unless the
    // "_" of a leading dot stands before it.
    const bool extension = !first || out.empty();
    if (extension && IsActiveExtension(part)) {
      out += "_";
      out += part;
      changed = true;
      lastActive = dot == std::string_view::npos;
    } else if (first) {
      out += part;
    } else if (part.empty()) {
      out += "_";
      changed = true;
      lastActive = dot == std::string_view::npos;
    } else {
      out += ".";
      out += part;
    }
    first = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name made only of a handler word ("php", "htaccess" after its dot)
  // is served by its type too; the ".txt" keeps every changed name inert.
  if (changed && (lastActive || out.find('.') == std::string::npos)) out += ".txt";
  return out;
}

namespace {
constexpr std::string_view kStagedPrefix = ".quillpost3-staged-";
}

fs::path StagedAttachment(const fs::path& unpackFolder, int32_t number) {
  return unpackFolder / (std::string(kStagedPrefix) + std::to_string(number));
}

void RemoveStagedAttachments(const fs::path& unpackFolder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(unpackFolder, ec)) {
    if (!e.path().filename().string().starts_with(kStagedPrefix)) continue;
    // Only what a batch of this account staged: a plain file of its own.
    // What someone else put under such a name stays, and the numbers it
    // blocks are passed over.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    std::error_code rm;
    fs::remove(e.path(), rm);
  }
}

void RemoveInterruptedUnpacking(const fs::path& unpackFolder) {
  // Mail files are never taken for pictures, should the two folders be one.
  const std::set<std::string> received = ReceivedFiles();
  for (const auto& p : AppearedSinceMark(UnpackingMarkerFile(), unpackFolder)) {
    if (HasReceivedName(p.filename().string()) || received.count(p.string())) continue;
    std::error_code ec;
    fs::remove(p, ec);
  }
  RemoveMark(UnpackingMarkerFile());
}

bool Occupied(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace intake
