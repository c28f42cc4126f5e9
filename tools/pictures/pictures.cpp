// quillpost3-pictures: strips and sizes the pictures already published.
//
//   quillpost3-pictures [--no-strip] FOLDER
//
// FOLDER is the published folder (AttachFileDir). Every file in it is
// stripped of its location, serial numbers, owner names, maker notes,
// thumbnails and previews (unless --no-strip: KeepPhotoMetadata is "1"), and
// every picture gets its web sizes in FOLDER/sized. Each file is replaced in
// one rename and each record is written after its copies, so the command can
// be stopped at any point and run again; a second run changes nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pictures/pictures.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: quillpost3-pictures [--no-strip] FOLDER\n"
    "  removes the location, serial numbers, owner names, maker notes, thumbnails and\n"
    "  previews from every picture in FOLDER (the published folder, AttachFileDir) and\n"
    "  makes its web sizes (at most 1,600 and 480 pixels) in FOLDER/sized.\n"
    "  --no-strip   size only, the pictures stay as received (KeepPhotoMetadata \"1\")\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "Stopped at any point, a new run finishes the work; a second run changes nothing.\n";

struct Counts {
  int stripped = 0, clean = 0, notPictures = 0, stripFailed = 0;
  int sized = 0, withoutCopies = 0, sizeFailed = 0, alreadySized = 0;
};

// One line per file whose outcome is worth telling, above the progress line.
class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), tty_(::isatty(2) != 0) {}
  void At(std::size_t done, const std::string& name) {
    if (!tty_) return;
    std::fprintf(stderr, "\r\033[Kquillpost3-pictures: %zu/%zu %s", done, total_, name.c_str());
    std::fflush(stderr);
  }
  void Say(const std::string& line) {
    if (tty_) std::fprintf(stderr, "\r\033[K");
    std::fprintf(stderr, "quillpost3-pictures: %s\n", line.c_str());
  }
  void End() {
    if (tty_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  std::size_t total_;
  bool tty_;
};

}  // namespace

int main(int argc, char** argv) {
  bool strip = true;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("quillpost3-pictures (Quillpost3) %s\n", QP_VERSION);
      return 0;
    }
    if (a == "--no-strip") {
      strip = false;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "quillpost3-pictures: unknown option %s\n%s", a.c_str(), kUsage);
      return 1;
    } else {
      folders.push_back(a);
    }
  }
  if (folders.size() != 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const fs::path folder = folders[0], sized = folder / pictures::kSizedFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "quillpost3-pictures: %s is not a folder\n", folder.c_str());
    return 1;
  }
  // What a killed run left goes first; a pass working meanwhile is waited for.
  pictures::RemoveLeftovers(folder);
  if (fs::is_directory(sized, ec)) pictures::RemoveLeftovers(sized);

  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // Stored names start with a number; a dot file is no stored file.
    if (name.empty() || name[0] == '.' || !it->is_regular_file(kind) || it->is_symlink(kind))
      continue;
    files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "quillpost3-pictures: %s cannot be read: %s\n", folder.c_str(),
                 ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  Counts n;
  Progress progress(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    const std::string name = file.filename().string();
    progress.At(i + 1, name);
    if (strip) {
      const pictures::StripResult r = pictures::StripMetadata(file);
      switch (r.outcome) {
        case pictures::Stripped::kRemoved:
          ++n.stripped;
          progress.Say(name + ": removed " + r.detail);
          break;
        case pictures::Stripped::kNothingToRemove:
          ++n.clean;
          if (!r.detail.empty()) progress.Say(name + ": " + r.detail);
          break;
        case pictures::Stripped::kNotAPicture:
          ++n.notPictures;
          break;
        case pictures::Stripped::kFailed:
          ++n.stripFailed;
          progress.Say(name + ": not stripped, " + r.detail);
          // Not sized either: copies of a picture that keeps its location
          // would be published beside it.
          continue;
      }
    }
    if (!pictures::NeedsWebSizes(file, sized)) {
      if (!pictures::ReadWebSizes(file, sized).empty()) ++n.alreadySized;
      continue;
    }
    const pictures::SizesResult s = pictures::MakeWebSizes(file, sized);
    switch (s.outcome) {
      case pictures::Sized::kMade:
        ++n.sized;
        break;
      case pictures::Sized::kNone:
        ++n.withoutCopies;
        progress.Say(name + ": no web sizes, " + s.detail);
        break;
      case pictures::Sized::kNotAPicture:
        break;
      case pictures::Sized::kFailed:
        ++n.sizeFailed;
        progress.Say(name + ": web sizes not made, " + s.detail);
        break;
    }
  }
  progress.End();
  std::fprintf(stderr,
               "quillpost3-pictures: %zu files: %d stripped, %d with nothing to remove, %d not "
               "pictures, %d not stripped; %d sized now, %d sized before, %d without copies, %d "
               "not sized\n",
               files.size(), n.stripped, n.clean, n.notPictures, n.stripFailed, n.sized,
               n.alreadySized, n.withoutCopies, n.sizeFailed);
  return n.stripFailed + n.sizeFailed > 0 ? 1 : 0;
}
