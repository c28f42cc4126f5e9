#include "diary/month_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "diary/format.h"
#include "filesystem/fso.h"
#include "scan.h"

namespace diary {
namespace {

constexpr std::string_view kHeader = "Quillpost3 month index 1";
// What the entries behind the program's own diary are read in: its
// template's declaration, which names Shift_JIS.
constexpr std::string_view kCp932Start = "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>";
constexpr std::string_view kEnd = "</xmldocument>";
// An index is a few kilobytes for a diary of one range per month; one of
// an entry per range for a million entries stays well below this.
constexpr uintmax_t kMaxIndexBytes = 64 << 20;
constexpr mode_t kIndexMode = 0640;

void Add(MonthEntries& month, int64_t begin, int64_t end) {
  ++month.count;
  if (!month.ranges.empty() && month.ranges.back().end == begin)
    month.ranges.back().end = end;
  else
    month.ranges.push_back({begin, end});
}

// Notes the month of each entry the scan hands over, with its place
// shifted by `shift`.
EachPlainEntry Indexer(const std::string& prefix, int64_t shift, MonthIndex& index) {
  // Only the date counts: no element is named by the empty text, so no
  // subject is decoded on the way.
  return [&index, shift, noSubject = std::string(), dateName = prefix + std::string(kDateField)](
             std::string_view bytes, bool cp932, int64_t at) {
    index.cp932 = cp932;
    index.entriesEnd = at + shift + static_cast<int64_t>(bytes.size());
    const Entry fields = PlainEntryFields(bytes, cp932, noSubject, dateName);
    if (!fields.date) return;
    if (auto m = MonthOf(*fields.date))
      Add(index.months[*m], at + shift, at + shift + static_cast<int64_t>(bytes.size()));
  };
}

std::optional<int64_t> IndexEntries(std::string_view text, const std::string& prefix, int64_t shift,
                                    MonthIndex& index) {
  return ScanPlainEntries(text, Indexer(prefix, shift, index), &index.cp932);
}

// A prefix goes into the file as it is, on a line of its own.
bool Writable(std::string_view prefix) {
  for (char c : prefix)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// A whole number of the type, written in plain decimal (or hex), taken
// from the front of `text`.
template <typename T>
bool Number(std::string_view& text, T& value, int base = 10) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool Take(std::string_view& text, std::string_view what) {
  if (!text.starts_with(what)) return false;
  text.remove_prefix(what.size());
  return true;
}

// "month\t<year>\t<month>\t<count>\t<begin>-<end> <begin>-<end> ..."
bool ParseMonth(std::string_view line, YearMonth& m, MonthEntries& entries) {
  if (!Take(line, "month\t") || !Number(line, m.year) || !Take(line, "\t") ||
      !Number(line, m.month) || !Take(line, "\t") || !Number(line, entries.count) ||
      !Take(line, "\t"))
    return false;
  for (;;) {
    ByteRange r;
    if (!Number(line, r.begin) || !Take(line, "-") || !Number(line, r.end)) return false;
    entries.ranges.push_back(r);
    if (line.empty()) break;
    if (!Take(line, " ")) return false;
  }
  return true;
}

}  // namespace

std::optional<MonthIndex> IndexDiaryText(std::string_view text, const std::string& prefix) {
  if (!Writable(prefix)) return std::nullopt;
  MonthIndex index;
  index.prefix = prefix;
  const std::optional<int64_t> count = IndexEntries(text, prefix, 0, index);
  if (!count) return std::nullopt;
  index.count = *count;
  return index;
}

std::optional<MonthIndex> IndexDiaryFile(const std::filesystem::path& diary,
                                         const std::string& prefix) {
  if (!Writable(prefix)) return std::nullopt;
  const int fd = ::open(diary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  MonthIndex index;
  index.prefix = prefix;
  const std::optional<FileStamp> before = StampOf(fd);
  const std::optional<int64_t> count = ScanPlainEntries(fd, Indexer(prefix, 0, index));
  // Written to in place meanwhile: its times moved.
  const std::optional<FileStamp> after = StampOf(fd);
  ::close(fd);
  if (!count || !before || before != after) return std::nullopt;
  index.stamp = *before;
  index.count = *count;
  // A diary without entries: appended to only in the program's own
  // encoding, which the next save's scan tells.
  if (index.count == 0) index.cp932 = true;
  return index;
}

std::optional<MonthIndex> ExtendMonthIndex(const MonthIndex& old, uint64_t offset,
                                           std::string_view appended) {
  if (appended.empty()) return old;
  // Entries go behind the old ones, in the encoding they are in: the
  // program appends as bytes only to its own diary, in Shift_JIS.
  if (!old.cp932 || offset > static_cast<uint64_t>(INT64_MAX) - appended.size())
    return std::nullopt;
  if (old.entriesEnd > static_cast<int64_t>(offset)) return std::nullopt;
  std::string doc;
  doc.reserve(kCp932Start.size() + appended.size() + kEnd.size());
  doc.append(kCp932Start).append(appended).append(kEnd);
  MonthIndex index = old;
  const std::optional<int64_t> count =
      IndexEntries(doc, old.prefix,
                   static_cast<int64_t>(offset) - static_cast<int64_t>(kCp932Start.size()), index);
  if (!count || !index.cp932) return std::nullopt;
  index.count = old.count + *count;
  return index;
}

std::string FormatMonthIndex(const MonthIndex& index) {
  std::string out;
  out.append(kHeader).append("\n");
  out.append("stamp\t").append(FormatStamp(index.stamp)).append("\n");
  out.append("prefix\t").append(index.prefix).append("\n");
  out.append("encoding\t").append(index.cp932 ? "cp932" : "utf-8").append("\n");
  out.append("count\t").append(std::to_string(index.count)).append("\n");
  out.append("last\t").append(std::to_string(index.entriesEnd)).append("\n");
  for (const auto& [m, entries] : index.months) {
    out.append("month\t")
        .append(std::to_string(m.year))
        .append("\t")
        .append(std::to_string(m.month))
        .append("\t")
        .append(std::to_string(entries.count))
        .append("\t");
    bool first = true;
    for (const ByteRange& r : entries.ranges) {
      if (!first) out += ' ';
      first = false;
      out.append(std::to_string(r.begin)).append("-").append(std::to_string(r.end));
    }
    out += '\n';
  }
  const uint64_t sum = Checksum64(out);
  out.append("end\t").append(Hex(sum)).append("\n");
  return out;
}

std::optional<MonthIndex> ParseMonthIndex(std::string_view text) {
  // The last line is the checksum of everything before it.
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  const size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, last + 1);
  std::string_view end = text.substr(last + 1, text.size() - last - 2);
  uint64_t checksum = 0;
  if (!Take(end, "end\t") || end.size() != 16 || !Number(end, checksum, 16) || !end.empty() ||
      checksum != Checksum64(body))
    return std::nullopt;

  MonthIndex index;
  size_t at = 0;
  auto line = [&](std::string_view& into) {
    if (at >= body.size()) return false;
    const size_t nl = body.find('\n', at);  // the body ends with one
    into = body.substr(at, nl - at);
    at = nl + 1;
    return true;
  };
  std::string_view l;
  if (!line(l) || l != kHeader) return std::nullopt;
  if (!line(l) || !Take(l, "stamp\t")) return std::nullopt;
  std::optional<FileStamp> stamp = ParseStamp(l);
  if (!stamp || l.find_first_of("\r") != std::string_view::npos) return std::nullopt;
  index.stamp = *stamp;
  if (!line(l) || !Take(l, "prefix\t") || !Writable(l)) return std::nullopt;
  index.prefix = l;
  if (!line(l) || !Take(l, "encoding\t") || (l != "cp932" && l != "utf-8")) return std::nullopt;
  index.cp932 = l == "cp932";
  if (!line(l) || !Take(l, "count\t") || !Number(l, index.count) || !l.empty()) return std::nullopt;
  if (!line(l) || !Take(l, "last\t") || !Number(l, index.entriesEnd) || !l.empty() ||
      index.entriesEnd > static_cast<int64_t>(std::min<uint64_t>(index.stamp.size, INT64_MAX)) ||
      (index.count == 0) != (index.entriesEnd == 0))
    return std::nullopt;

  // Months in order, each with at least as many entries as ranges, its
  // ranges in order inside the file and apart; no more entries in all
  // than the diary holds, and no two months' ranges on the same bytes.
  int64_t dated = 0;
  std::vector<ByteRange> all;
  while (line(l)) {
    YearMonth m;
    MonthEntries entries;
    if (!ParseMonth(l, m, entries)) return std::nullopt;
    if (!index.months.empty() && !(index.months.rbegin()->first < m)) return std::nullopt;
    if (entries.count < static_cast<int64_t>(entries.ranges.size()) ||
        entries.count > index.count - dated)
      return std::nullopt;
    dated += entries.count;
    int64_t previous = -1;
    for (const ByteRange& r : entries.ranges) {
      if (r.begin <= previous || r.end <= r.begin || r.end > index.entriesEnd) return std::nullopt;
      previous = r.end;
      all.push_back(r);
    }
    index.months.emplace_hint(index.months.end(), m, std::move(entries));
  }
  std::sort(all.begin(), all.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].begin < all[i - 1].end) return std::nullopt;
  return index;
}

std::optional<MonthIndex> ReadMonthIndex(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxIndexBytes) return std::nullopt;
  try {
    return ParseMonthIndex(filesystem::ReadWholeFile(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool WriteMonthIndex(const std::filesystem::path& file, const std::optional<MonthIndex>& index) {
  if (index) {
    try {
      filesystem::WriteFileAtomically(file, FormatMonthIndex(*index));
      // The page reads it as the hive is read, through the group of the
      // prefix folder, whatever the umask of the pass.
      ::chmod(file.c_str(), kIndexMode);
      return true;
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return false;
}

}  // namespace diary
