#include "diary_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "automation/error.h"
#include "faults.h"
#include "filesystem/fso.h"
#include "settings/text.h"
#include "state_files.h"

namespace intake {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kStateHeader = "Quillpost3 diary state 1";
constexpr std::string_view kStampedStateHeader = "Quillpost3 diary state 2";

// A save puts a new file in the diary's place, which the folder's rights
// allow whatever the file's own: a diary that may not be written must not
// be replaced all the same. The access check asks as this account; root
// may write any file, so for root too a diary without its owner's write
// bit counts as one made read-only on purpose. The mails wait: a pass
// fault, which nothing of the batch has yet touched.
void RefuseReadOnly(const fs::path& diary) {
  struct stat st {};
  if (::stat(diary.c_str(), &st) != 0) return;  // none yet
  if ((st.st_mode & S_IWUSR) && ::faccessat(AT_FDCWD, diary.c_str(), W_OK, AT_EACCESS) == 0) return;
  throw PassStop(automation::kPermissionDenied,
                 "日記ファイル「" + diary.string() +
                     "」は書き込みが許されていない(読み取り専用の)"
                     "ため、保存しませんでした。"
                     "メールは記録されずに待っています。書き込みを許すと、次の"
                     "回に記録します");
}
}  // namespace

std::string FormatDiaryState(const DiaryState& s) {
  std::ostringstream out;
  out << (s.stamp ? kStampedStateHeader : kStateHeader) << '\n'
      << "diary\t" << EscapeField(s.diary) << '\n';
  if (s.stamp)
    out << "stamp\t" << diary::FormatStamp(*s.stamp) << '\n';
  else
    out << "size\t" << s.identity.size << '\n'
        << "checksum\t" << std::hex << s.identity.checksum << std::dec << '\n';
  out << "highest\t" << s.highestNumber << '\n' << "end\n";
  return out.str();
}

std::optional<DiaryState> ParseDiaryState(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || (line != kStateHeader && line != kStampedStateHeader))
    return std::nullopt;
  const bool stamped = line == kStampedStateHeader;
  DiaryState s;
  int seen = 0;
  bool ended = false;
  try {
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      std::string key = line.substr(0, tab);
      std::string value = tab == std::string::npos ? "" : line.substr(tab + 1);
      if (key == "end") {
        ended = true;
        break;
      }
      if (key == "diary") {
        s.diary = UnescapeField(value);
      } else if (key == "size" && !stamped) {
        s.identity.size = std::stoull(value);
      } else if (key == "checksum" && !stamped) {
        s.identity.checksum = std::stoull(value, nullptr, 16);
      } else if (key == "stamp" && stamped) {
        s.stamp = diary::ParseStamp(value);
        if (!s.stamp) return std::nullopt;
        s.identity.size = s.stamp->size;
      } else if (key == "highest") {
        s.highestNumber = std::stoi(value);
      } else {
        return std::nullopt;
      }
      ++seen;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ended || seen != (stamped ? 3 : 4)) return std::nullopt;
  return s;
}

DiaryStore::DiaryStore(automation::ObjectPtr doc, fs::path diary, fs::path stateFile,
                       fs::path monthIndexFile, std::string headerPrefix)
    : diary::Batch(std::move(doc), std::move(diary)),
      stateFile_(std::move(stateFile)),
      monthIndexFile_(std::move(monthIndexFile)),
      headerPrefix_(std::move(headerPrefix)) {}

void DiaryStore::Open(automation::Object&) {
  std::optional<diary::LastWrite> lastWrite;
  std::error_code ec;
  if (fs::exists(stateFile_, ec)) {
    auto state = ParseDiaryState(filesystem::ReadWholeFile(stateFile_));
    if (state && state->diary == path().string())
      lastWrite = diary::LastWrite{state->identity, state->highestNumber, state->stamp};
  }
  RefuseReadOnly(path());
  try {
    diary::Batch::Open(lastWrite, {.checkpoint = FeedCheckpointFile()});
  } catch (const automation::Error& e) {
    throw automation::Error(e.code(), e.description(), std::string(settings::kProgramName));
  }
}

// The index of the file the fast path appends to: only one made for the
// very file as it is, with the same prefix.
std::optional<diary::MonthIndex> DiaryStore::TrustedMonthIndex() {
  if (monthIndexFile_.empty() || !fast()) return std::nullopt;
  std::optional<diary::MonthIndex> index = diary::ReadMonthIndex(monthIndexFile_);
  if (!index || index->prefix != headerPrefix_ || diary::StampOf(path()) != index->stamp)
    return std::nullopt;
  return index;
}

// On the fast path the new index is the old one with the batch's entries,
// which are in memory; off it, the whole new text is. Only without an
// index to go on from is the saved file read for one, once.
void DiaryStore::WriteMonthIndex(std::optional<diary::MonthIndex> before) {
  if (monthIndexFile_.empty()) return;
  std::optional<diary::MonthIndex> index;
  const auto part = fast() ? Appended() : std::nullopt;
  if (!fast() || (part && before)) {
    index = fast() ? diary::ExtendMonthIndex(*before, part->offset, part->bytes)
                   : diary::IndexDiaryText(RenderedText(), headerPrefix_);
    if (index && saved())
      index->stamp = *saved();
    else
      index.reset();
  } else {
    // Only the file the save put in place.
    index = diary::IndexDiaryFile(path(), headerPrefix_);
    if (index && index->stamp != saved()) index.reset();
  }
  diary::WriteMonthIndex(monthIndexFile_, index);
}

void DiaryStore::Save(int32_t highestNumberOfBatch) {
  RefuseReadOnly(path());  // also when it was made so while the batch ran
  std::optional<diary::MonthIndex> index = TrustedMonthIndex();
  diary::Batch::Save();
  // Without a stamp of the saved file there is nothing to vouch for it:
  // the next batch reads it as another writer's. The state is only ever a
  // shortcut and goes unflushed: after a crash it is the old one (naming a
  // file that is gone), the new one or empty, and only the new one, which
  // names the flushed diary, is taken for it.
  std::error_code ec;
  DiaryState state{path().string(), after(), std::max(highestNumber(), highestNumberOfBatch),
                   saved()};
  if (state.stamp)
    filesystem::WriteFileAtomically(stateFile_, FormatDiaryState(state), false);
  else
    fs::remove(stateFile_, ec);
  WriteMonthIndex(std::move(index));
}

}  // namespace intake
