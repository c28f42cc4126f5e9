#include "mail_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "automation/error.h"
#include "failed_folder.h"
#include "filesystem/fso.h"
#include "settings/text.h"
#include "state_files.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordHeader = "Quillpost3 received mail 1";
constexpr std::string_view kVouchedHeader = "Quillpost3 vouched mail 1";
constexpr std::string_view kMarkerHeader = "Quillpost3 receiving 1";

std::vector<std::string> Lines(const fs::path& file, std::string_view header) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(file, ec)) return lines;
  std::istringstream in(filesystem::ReadWholeFile(file));
  std::string line;
  if (!std::getline(in, line) || line != header) return lines;
  while (std::getline(in, line)) {
    // A damaged line names no file: it is dropped, and the pass goes on.
    try {
      lines.push_back(UnescapeField(line));
    } catch (const automation::Error&) {
    }
  }
  return lines;
}

void WriteLines(const fs::path& file, std::string_view header, const auto& lines) {
  std::string text = std::string(header) + "\n";
  for (const auto& l : lines) text += EscapeField(l) + "\n";
  filesystem::WriteFileAtomically(file, text);
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return (ec ? fs::path(path) : p).lexically_normal().string();
}

// The program's and the receiver's own working files in the folder: the
// batch record, the id record and the temporary files of a write in
// progress.
bool IsWorkingFile(const std::string& name) {
  return name.find(".basp21-") != std::string::npos ||
         name.find(".quillpost3-") != std::string::npos;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// A record of full paths, one a line: the paths added or removed, the file
// written only when that changes it.
std::set<std::string> PathsIn(const fs::path& record, std::string_view header) {
  auto lines = Lines(record, header);
  return {lines.begin(), lines.end()};
}

void ChangeRecord(const fs::path& record, std::string_view header,
                  const std::vector<std::string>& paths, bool add) {
  std::set<std::string> files = PathsIn(record, header);
  const size_t before = files.size();
  for (const auto& p : paths) {
    if (add)
      files.insert(Absolute(p));
    else
      files.erase(Absolute(p));
  }
  if (files.size() != before) WriteLines(record, header, files);
}

}  // namespace

std::set<std::string> ReceivedFiles() { return PathsIn(ReceivedRecordFile(), kRecordHeader); }

void RecordReceived(const std::vector<std::string>& paths) {
  ChangeRecord(ReceivedRecordFile(), kRecordHeader, paths, true);
}

void ForgetReceived(const std::vector<std::string>& paths) {
  ChangeRecord(ReceivedRecordFile(), kRecordHeader, paths, false);
  // A vouch is for the mail that was moved back, not for a later file of
  // its name.
  ChangeRecord(VouchedRecordFile(), kVouchedHeader, paths, false);
}

std::set<std::string> VouchedFiles() { return PathsIn(VouchedRecordFile(), kVouchedHeader); }

bool IsVouched(const std::set<std::string>& vouched, const std::string& path) {
  return vouched.count(Absolute(path)) != 0;
}

void MarkFolder(const fs::path& marker, const fs::path& folder, bool durable) {
  std::vector<std::string> lines = {Absolute(folder.string())};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    lines.push_back(e.path().filename().string());
  if (durable) {
    WriteLines(marker, kMarkerHeader, lines);
    return;
  }
  // Renamed into place but not flushed: after a crash of the machine
  // itself, a file or two may be left over, nothing is lost.
  std::string text = std::string(kMarkerHeader) + "\n";
  for (const auto& l : lines) text += EscapeField(l) + "\n";
  const fs::path temp = marker.string() + ".new";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(temp, marker, ec);
}

std::vector<fs::path> AppearedSinceMark(const fs::path& marker, const fs::path& folder) {
  auto lines = Lines(marker, kMarkerHeader);
  std::vector<fs::path> appeared;
  if (lines.empty() || lines[0] != Absolute(folder.string())) return appeared;
  const std::set<std::string> before(lines.begin() + 1, lines.end());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (!before.count(e.path().filename().string()) && IsPlainFile(e.path()))
      appeared.push_back(e.path());
  return appeared;
}

void RemoveMark(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker, ec);
}

void MarkReceiving(const fs::path& mailFolder) {
  MarkFolder(ReceivingMarkerFile(), mailFolder, true);
}

void ReceivingDone() { RemoveMark(ReceivingMarkerFile()); }

void AdoptInterruptedReceive(const fs::path& mailFolder) {
  std::vector<std::string> saved;
  for (const auto& p : AppearedSinceMark(ReceivingMarkerFile(), mailFolder))
    if (HasReceivedName(p.filename().string())) saved.push_back(p.string());
  RecordReceived(saved);
  ReceivingDone();
}

bool HasReceivedName(const std::string& name) {
  // yyyymmdd-hhmmss-nnnn.eml, the sequence number four digits or more.
  if (name.size() < 24 || !name.ends_with(".eml")) return false;
  std::string_view n(name);
  return IsDigits(n.substr(0, 8)) && n[8] == '-' && IsDigits(n.substr(9, 6)) && n[15] == '-' &&
         IsDigits(n.substr(16, n.size() - 20));
}

bool IsPlainFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

MailFolderScan ScanMailFolder(const fs::path& mailFolder) {
  const std::set<std::string> received = ReceivedFiles();
  std::vector<std::string> waiting;
  std::vector<std::string> retried, gone;
  MailFolderScan scan;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mailFolder, ec)) {
    const std::string name = e.path().filename().string();
    if (name == kFailedFolderName || IsWorkingFile(name)) continue;
    std::error_code fe;
    const bool plain = IsPlainFile(e.path());
    bool own = plain && received.count(Absolute(e.path().string()));
    if (!own && plain && fs::exists(ReasonFile(mailFolder, name), fe) &&
        !fs::exists(fs::symlink_status(FailedFolder(mailFolder) / name, fe))) {
      own = true;
      retried.push_back(e.path().string());
    }
    if (own)
      waiting.push_back(e.path().string());
    else
      scan.foreign.push_back(name);
  }
  if (ec)
    throw automation::Error(automation::kPathNotFound,
                            "cannot read the folder " + mailFolder.string() + ": " + ec.message(),
                            std::string(settings::kProgramName));
  // A record of a file that is gone (someone removed it) is dropped, so
  // that a later file of that name is not taken for it.
  for (const auto& path : received) {
    if (fs::path(path).parent_path() != fs::path(Absolute(mailFolder.string()))) continue;
    std::error_code fe;
    if (!fs::exists(fs::symlink_status(path, fe))) gone.push_back(path);
  }
  if (!gone.empty()) ForgetReceived(gone);
  if (!retried.empty()) {
    // Both records are written before the reason texts go: after a crash
    // in between, the mails are still known as moved back.
    RecordReceived(retried);
    ChangeRecord(VouchedRecordFile(), kVouchedHeader, retried, true);
    for (const auto& path : retried) {
      std::error_code fe;
      fs::remove(ReasonFile(mailFolder, fs::path(path).filename().string()), fe);
    }
  }
  std::sort(waiting.begin(), waiting.end());
  scan.waiting = InWrittenOrder(std::move(waiting));
  std::sort(scan.foreign.begin(), scan.foreign.end());
  return scan;
}

std::vector<std::string> InWrittenOrder(std::vector<std::string> paths) {
  std::vector<std::pair<fs::file_time_type, std::string>> timed;
  for (auto& p : paths) {
    std::error_code ec;
    timed.emplace_back(fs::last_write_time(p, ec), std::move(p));
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& t : timed) paths.push_back(std::move(t.second));
  return paths;
}

std::vector<std::string> WaitingMailFiles(const fs::path& mailFolder) {
  return ScanMailFolder(mailFolder).waiting;
}

}  // namespace intake
