/*
 * Turns a batch record into lines of tab-separated fields and back, and keeps that text in a file.
 * Writing formats the whole record and hands it over in one piece; reading splits each line into
 * unescaped fields, picks the line's kind by its first field and its field count, and raises an
 * error on anything it does not recognise. The formatter and the parser must change together,
 * since a line that only one of them knows makes a stored record unreadable.
 */
#include "batch_record.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "automation/error.h"
#include "filesystem/fso.h"
#include "settings/text.h"
#include "state_files.h"

namespace intake {
namespace {

// The record's first line, as stored records have it.
constexpr std::string_view kHeader = "Quillpost3 batch journal 1";

[[noreturn]] void Damaged(const std::string& why) {
  throw automation::Error(automation::kUnexpected, "the batch record is damaged: " + why,
                          std::string(settings::kProgramName));
}

// Splits at the tabs first and unescapes each piece afterwards, so a tab that unescaping brings
// back stays inside its field. N tabs give N + 1 fields; even an empty line gives one empty field,
// which is why the parser may read f[0] unchecked.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    try {
      f.push_back(
          UnescapeField(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
    } catch (const automation::Error& e) {
      Damaged(e.description());
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return f;
}

template <typename T>
T Number(const std::string& text, int base = 10) {
  T v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // from_chars stops at the first character it cannot use, so the end pointer is compared too:
  // "12x" is refused rather than read as 12. A value too large for T is refused through r.ec.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
    Damaged("not a number: " + text);
  return v;
}

std::string Hex(uint64_t v) {
  // 64 bits take at most 16 hex digits. to_chars writes no terminating null, so the string's
  // length comes from r.ptr.
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string FormatBatchRecord(const BatchRecord& j) {
  std::ostringstream out;
  out << kHeader << '\n';
  out << "diary\t" << EscapeField(j.diary) << '\n';
  if (j.before)
    out << "before\t" << j.before->size << '\t' << Hex(j.before->checksum) << '\n';
  else
    out << "before\tnone\n";
  out << "after\t" << j.after.size << '\t' << Hex(j.after.checksum) << '\n';
  out << "counter\t" << j.counterAfter << '\n';
  for (const auto& m : j.mails) {
    out << "mail\t" << EscapeField(m.file) << '\t' << m.content.size << '\t'
        << Hex(m.content.checksum) << '\t';
    if (m.accepted)
      out << "entry\t" << m.mailId << '\n';
    else
      out << "rejected\n";
  }
  // Moves name their mail by its index, so they come after all the mail lines; the parser checks
  // each index against the mails read so far.
  for (const auto& m : j.moves)
    out << "move\t" << m.mail << '\t' << EscapeField(m.source) << '\t' << EscapeField(m.target)
        << '\n';
  out << "end\n";
  return out.str();
}

BatchRecord ParseBatchRecord(const std::string& text) {
  BatchRecord j;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) Damaged("no header");
  bool ended = false, haveAfter = false, haveCounter = false, haveDiary = false;
  while (std::getline(in, line)) {
    if (ended) Damaged("text after its end");
    auto f = Fields(line);
    const std::string& kind = f[0];
    if (kind == "end" && f.size() == 1) {
      ended = true;
    } else if (kind == "diary" && f.size() == 2) {
      j.diary = f[1];
      haveDiary = true;
    } else if (kind == "before" && f.size() == 2 && f[1] == "none") {
      j.before.reset();
    } else if (kind == "before" && f.size() == 3) {
      j.before = FileIdentity{Number<uint64_t>(f[1]), Number<uint64_t>(f[2], 16)};
    } else if (kind == "after" && f.size() == 3) {
      j.after = FileIdentity{Number<uint64_t>(f[1]), Number<uint64_t>(f[2], 16)};
      haveAfter = true;
    } else if (kind == "counter" && f.size() == 2) {
      j.counterAfter = Number<int32_t>(f[1]);
      haveCounter = true;
    } else if (kind == "mail" && f.size() == 6 && f[4] == "entry") {
      // The fields are kind, file, size, checksum, "entry" and MailID; a rejected mail has no
      // MailID and so one field fewer.
      j.mails.push_back({f[1], true, Number<int32_t>(f[5]),
                         FileIdentity{Number<uint64_t>(f[2]), Number<uint64_t>(f[3], 16)}});
    } else if (kind == "mail" && f.size() == 5 && f[4] == "rejected") {
      j.mails.push_back(
          {f[1], false, 0, FileIdentity{Number<uint64_t>(f[2]), Number<uint64_t>(f[3], 16)}});
    } else if (kind == "move" && f.size() == 4) {
      size_t mail = Number<size_t>(f[1]);
      // FinishBatch indexes the mails with this number unchecked. With two mails read, 0 and 1
      // pass and 2 is refused.
      if (mail >= j.mails.size()) Damaged("a move for no mail");
      j.moves.push_back({mail, f[2], f[3]});
    } else {
      Damaged("an unknown line: " + line);
    }
  }
  // A text cut off at a line boundary has only well-formed lines; the absent "end" gives it away.
  if (!ended) Damaged("no end");
  if (!haveDiary || !haveAfter || !haveCounter) Damaged("a missing line");
  return j;
}

void WriteBatchRecord(const std::filesystem::path& file, const BatchRecord& record) {
  filesystem::WriteFileAtomically(file, FormatBatchRecord(record));
}

std::optional<BatchRecord> ReadBatchRecord(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  return ParseBatchRecord(filesystem::ReadWholeFile(file));
}

void RemoveBatchRecord(const std::filesystem::path& file) {
  // A record that is already gone counts as removed, so the end of a batch can be run again.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw automation::Error(
        automation::kPermissionDenied,
        "cannot remove the batch record " + file.string() + ": " + std::strerror(errno),
        std::string(settings::kProgramName));
  filesystem::SyncPath(file.parent_path());
}

}  // namespace intake
