#include "recent_mail.h"

#include <charconv>
#include <sstream>

#include "filesystem/fso.h"
#include "hive/hive.h"

namespace intake {

namespace {
constexpr std::string_view kHeader = "Quillpost3 recent mail 1";
}

std::filesystem::path RecentMail::DefaultFile() {
  return hive::Hive::PrefixFolder() / "Quillpost3.recent-mail";
}

RecentMail RecentMail::Load(const std::filesystem::path& file) {
  RecentMail r;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return r;
  std::istringstream in(filesystem::ReadWholeFile(file));
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return r;
  while (std::getline(in, line)) {
    FileIdentity id;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    auto a = std::from_chars(line.data(), line.data() + space, id.size);
    auto b = std::from_chars(line.data() + space + 1, line.data() + line.size(), id.checksum, 16);
    if (a.ec == std::errc() && b.ec == std::errc()) r.Add(id);
  }
  return r;
}

bool RecentMail::Contains(const FileIdentity& mail) const {
  return known_.count({mail.size, mail.checksum}) > 0;
}

void RecentMail::Add(const FileIdentity& mail) {
  if (!known_.insert({mail.size, mail.checksum}).second) return;
  order_.push_back(mail);
  while (order_.size() > kRemembered) {
    known_.erase({order_.front().size, order_.front().checksum});
    order_.pop_front();
  }
}

void RecentMail::Save(const std::filesystem::path& file) const {
  std::ostringstream out;
  out << kHeader << '\n' << std::hex;
  for (const auto& m : order_) out << std::dec << m.size << ' ' << std::hex << m.checksum << '\n';
  filesystem::WriteFileAtomically(file, out.str());
}

}  // namespace intake
