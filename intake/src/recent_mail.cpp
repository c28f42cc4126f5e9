/*
 * Takes a file's size and checksum in one read, and keeps a bounded list of such pairs as a text
 * file between runs. A set answers lookups while a queue keeps the order of arrival, and Add
 * changes both together. Load feeds each line through Add, so a list from disk obeys the same
 * limit.
 */
#include "recent_mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include "automation/error.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "settings/text.h"

namespace intake {

namespace {
constexpr std::string_view kHeader = "Quillpost3 recent mail 1";

[[noreturn]] void CannotRead(const std::filesystem::path& file, int err) {
  throw automation::Error(automation::kPermissionDenied,
                          "cannot read " + file.string() + ": " + std::strerror(err),
                          std::string(settings::kProgramName));
}
}  // namespace

FileIdentity IdentityOfFile(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) CannotRead(file, errno);
  diary::Checksum64Stream sum;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      CannotRead(file, err);
    }
    if (n == 0) break;
    sum.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return {sum.size(), sum.Final()};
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
    // The checksum is hexadecimal: "1200 ff" gives size 1200 and checksum 255.
    auto b = std::from_chars(line.data() + space + 1, line.data() + line.size(), id.checksum, 16);
    if (a.ec == std::errc() && b.ec == std::errc()) r.Add(id);
  }
  return r;
}

bool RecentMail::Contains(const FileIdentity& mail) const {
  return known_.count({mail.size, mail.checksum}) > 0;
}

void RecentMail::Add(const FileIdentity& mail) {
  // A repeat keeps its old place in the queue, so it is not forgotten any later.
  if (!known_.insert({mail.size, mail.checksum}).second) return;
  order_.push_back(mail);
  // The 4001st pair pushes out the oldest, from both containers.
  while (order_.size() > kRemembered) {
    known_.erase({order_.front().size, order_.front().checksum});
    order_.pop_front();
  }
}

void RecentMail::Save(const std::filesystem::path& file) const {
  std::ostringstream out;
  out << kHeader << '\n' << std::hex;
  // Oldest first, so that Load restores the same order of forgetting; std::hex sticks, hence
  // std::dec for each size.
  for (const auto& m : order_) out << std::dec << m.size << ' ' << std::hex << m.checksum << '\n';
  filesystem::WriteFileAtomically(file, out.str());
}

}  // namespace intake
