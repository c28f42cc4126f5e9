#include "pictures_step.h"

#include <exception>
#include <fstream>
#include <set>
#include <string>

#include "faults.h"
#include "filesystem/fso.h"
#include "pictures/pictures.h"
#include "report.h"
#include "state_files.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

// A stored name as the note may hold it: one plain name in the published
// folder, so that a note somebody else wrote leads nowhere outside it.
bool PlainName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\n') == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<std::string> ReadNote() {
  std::vector<std::string> names;
  std::ifstream in(WebSizesPendingFile());
  for (std::string line; std::getline(in, line);)
    if (PlainName(line)) names.push_back(line);
  return names;
}

void WriteNote(const std::vector<std::string>& names) {
  if (names.empty()) {
    std::error_code ec;
    fs::remove(WebSizesPendingFile(), ec);
    return;
  }
  std::string text;
  for (const auto& name : names) text += name + "\n";
  filesystem::WriteFileAtomically(WebSizesPendingFile(), text);
}

// How the picture module words a file whose structure it cannot read.
constexpr std::string_view kBrokenPrefix = "it is broken: ";

// Whether the bytes hold the mark of any block that carries metadata (Exif,
// XMP, IPTC and Photoshop resources, PNG's text and Exif chunks), anywhere:
// read in pieces that overlap by the longest mark, so linear in the size.
bool HoldsMetadataTrace(const fs::path& file) {
  static constexpr std::string_view kMarks[] = {"Exif", "xmpmeta",  "ns.adobe.com", "8BIM",
                                                "eXIf", "tEXt",     "iTXt",         "zTXt",
                                                "GPS",  "Photoshop"};
  constexpr size_t kOverlap = 16, kPiece = 1 << 20;
  std::ifstream in(file, std::ios::binary);
  if (!in) return true;  // unread is not known to be clean
  std::string window;
  std::string piece(kPiece, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    window.append(piece.data(), got);
    for (std::string_view mark : kMarks)
      if (window.find(mark) != std::string::npos) return true;
    window.erase(0, window.size() > kOverlap ? window.size() - kOverlap : 0);
  }
  return in.bad();
}

}  // namespace

void StripStagedAttachments(const std::vector<fs::path>& staged, bool keepMetadata) {
  if (keepMetadata) return;
  for (const fs::path& file : staged) {
    const pictures::StripResult r = pictures::StripMetadata(file);
    if (r.outcome != pictures::Stripped::kFailed) continue;
    // A file with a picture's signature whose structure cannot be read, and
    // that holds no trace of any metadata block, has nothing to tell: it
    // goes out as it came, like any other file that is no picture, and says
    // so. One that holds such a trace (a photo cut short in its Exif) fails.
    if (r.detail.starts_with(kBrokenPrefix) && !HoldsMetadataTrace(file)) {
      ReportOnStandardError(file.filename().string() + " cannot be read as a picture (" +
                            OneLine(r.detail) + "); published as it came");
      continue;
    }
    // Published as it is, it could tell where its writer lives: the mail
    // waits in the failed folder instead, and nothing of it is published.
    throw MailFault(automation::kInvalidArgument,
                    "添付ファイルの写真" + (r.format.empty() ? "" : " (" + r.format + ") ") +
                        "から撮影場所などの情報を取り除けませんでした",
                    "添付ファイルはどれも公開していません。メールはこのフォルダーに保管して"
                    "あります。写真を JPEG などの一般的な形式にして、送り直してください。",
                    r.detail);
  }
}

void NoteWebSizesPending(const std::vector<fs::path>& published) {
  if (published.empty()) return;
  std::vector<std::string> names = ReadNote();
  std::set<std::string> known(names.begin(), names.end());
  for (const fs::path& file : published) {
    const std::string name = file.filename().string();
    if (PlainName(name) && known.insert(name).second) names.push_back(name);
  }
  WriteNote(names);
}

void MakePendingWebSizes(const fs::path& publishedFolder) {
  std::error_code ec;
  if (!fs::exists(WebSizesPendingFile(), ec)) return;
  try {
    const fs::path sized = publishedFolder / pictures::kSizedFolder;
    // A copy cut short by a kill is a temporary there: gone before the
    // copies are made again.
    if (fs::is_directory(sized, ec)) pictures::RemoveLeftovers(sized);
    std::vector<std::string> again;
    for (const std::string& name : ReadNote()) {
      const fs::path file = publishedFolder / name;
      if (!pictures::NeedsWebSizes(file, sized)) continue;
      const pictures::SizesResult r = pictures::MakeWebSizes(file, sized);
      if (r.outcome == pictures::Sized::kNone) {
        ReportOnStandardError("写真「" + file.string() +
                              "」には表示用の縮小版を作りません: " + r.detail);
      } else if (r.outcome == pictures::Sized::kFailed) {
        ReportOnStandardError(
            "写真「" + file.string() +
            "」の表示用の縮小版を作れませんでした(次の回にやり直します): " + r.detail);
        again.push_back(name);
      }
    }
    WriteNote(again);
  } catch (const std::exception& e) {
    // The copies are the page's comfort, not the diary's: the pass goes on.
    ReportOnStandardError(std::string("表示用の縮小版を作れませんでした(次の回にやり直します): ") +
                          e.what());
  }
}

}  // namespace intake
