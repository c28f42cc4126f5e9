#include "comments/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "diary/identity.h"
#include "filesystem/fso.h"
#include "record.h"
#include "xml/text.h"

namespace comments {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
constexpr std::string_view kEnd = "</Replies>";

class Lock {
 public:
  explicit Lock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ < 0) Fail(path);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int code = errno;
        close(fd_);
        errno = code;
        Fail(path);
      }
    }
  }
  ~Lock() { close(fd_); }  // the lock goes with the descriptor
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  [[noreturn]] static void Fail(const std::string& path) {
    const int code = errno;
    throw Error(Error::Kind::kUnwritable, "cannot lock " + path + ": " + std::strerror(code), code);
  }
  int fd_ = -1;
};

std::string ReadOrEmpty(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) throw Error(Error::Kind::kUnreadable, "cannot read " + path + ": " + ec.message());
    return {};
  }
  try {
    return filesystem::ReadWholeFile(path);
  } catch (const std::exception& e) {
    throw Error(Error::Kind::kUnreadable, "cannot read " + path + ": " + e.what(), EIO);
  }
}

// Puts a new file in place of `path`, filled by `fill`, and gives the stamp
// of the file put in place.
std::optional<diary::FileStamp> Write(
    const std::string& path, const std::function<void(filesystem::AtomicFileWriter&)>& fill) {
  try {
    filesystem::AtomicFileWriter out(path);
    fill(out);
    const int written = out.Duplicate();
    try {
      out.Commit();
    } catch (...) {
      close(written);
      throw;
    }
    std::optional<diary::FileStamp> stamp = diary::StampOf(written);
    close(written);
    return stamp;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(Error::Kind::kUnwritable, "cannot write " + path + ": " + e.what());
  }
}

std::string Encode(std::string_view utf8) {
  return xml::EncodeDocument(utf8, "Shift_JIS", xml::ShiftJisReaders::kStrict);
}

void Element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  xml::AppendEscapedText(out, xml::MendText(text));
  out += "</";
  out += name;
  out += ">\n";
}

// The spent tokens still within their time, and whether `token` is one.
struct Spent {
  std::deque<std::pair<int64_t, std::string>> tokens;
  bool has = false;
};

Spent ReadSpent(const std::string& path, const std::string& token, int64_t now) {
  Spent s;
  const std::string text = ReadOrEmpty(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    int64_t expires = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + space, expires);
    if (ec != std::errc() || p != line.data() + space || expires < now) continue;
    std::string_view t = line.substr(space + 1);
    if (t.empty()) continue;
    if (t == token) s.has = true;
    s.tokens.emplace_back(expires, std::string(t));
  }
  return s;
}

// The open comment file, closed when done with.
class OldFile {
 public:
  explicit OldFile(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && errno != ENOENT) Fail(path, errno);
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) != 0) Fail(path, errno);
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~OldFile() {
    if (fd_ >= 0) close(fd_);
  }
  OldFile(const OldFile&) = delete;
  OldFile& operator=(const OldFile&) = delete;

  bool exists() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

  // `length` bytes from `offset`; fewer where the file ends.
  std::string Read(uint64_t offset, uint64_t length, const std::string& path) const {
    std::string bytes(static_cast<size_t>(length), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(path, errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

 private:
  [[noreturn]] static void Fail(const std::string& path, int code) {
    throw Error(Error::Kind::kUnreadable, "cannot read " + path + ": " + std::strerror(code), code);
  }
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Where the new reply goes in a file as this writer leaves it: before the
// root's end tag, with nothing but white space after that. npos for a file
// of another shape (mended by hand, in another encoding).
size_t InsertionPoint(std::string_view head, std::string_view tail, uint64_t size) {
  if (!head.starts_with(kDeclaration)) return std::string::npos;
  const size_t end = tail.rfind(kEnd);
  if (end == std::string::npos ||
      tail.find_first_not_of(" \t\r\n", end + kEnd.size()) != std::string::npos)
    return std::string::npos;
  return static_cast<size_t>(size - tail.size() + end);
}

}  // namespace

std::string ReplyElement(const Reply& r) {
  std::string out = "<Reply MailID=\"";
  xml::AppendEscapedAttribute(out, xml::MendText(r.mailId));
  out += "\" Seq=\"" + std::to_string(r.sequence) + "\">\n";
  Element(out, "Time", r.time);
  Element(out, "Name", r.name);
  Element(out, "Text", r.text);
  for (const auto& [name, value] : r.headers) {
    out += "<Header Name=\"";
    xml::AppendEscapedAttribute(out, xml::MendText(name));
    out += "\">";
    xml::AppendEscapedText(out, xml::MendText(value));
    out += "</Header>\n";
  }
  out += "</Reply>\n";
  return out;
}

std::string FileBytes(const std::vector<Reply>& replies) {
  std::string out(kDeclaration);
  out += "<Replies>\n";
  for (const Reply& r : replies) out += Encode(ReplyElement(r));
  out += kEnd;
  out += '\n';
  return out;
}

Appended AppendReply(const std::string& path, const NewReply& fresh, int64_t now) {
  Lock lock(path + ".lock");
  // The new file goes in by a rename, which only asks for the folder: a
  // comment file its owner made read-only would be replaced all the same.
  // Asked before the token is spent, so that the reader may send the same
  // form again once the file may be written.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    const int code = errno;
    throw Error(Error::Kind::kUnwritable, "cannot write " + path + ": " + std::strerror(code),
                code);
  }
  Appended result;
  const std::string usedPath = path + ".used";
  Spent spent;
  if (!fresh.token.empty()) {
    // Spent before anything else is looked at: a refused reply spends its
    // token too, and a writer killed after this point has spent it.
    spent = ReadSpent(usedPath, fresh.token, now);
    if (spent.has) {
      result.outcome = Appended::Outcome::kTokenSpent;
      return result;
    }
    spent.tokens.emplace_back(fresh.tokenExpires, fresh.token);
    while (spent.tokens.size() > kMaxUsedTokens) spent.tokens.pop_front();
    Write(usedPath, [&](filesystem::AtomicFileWriter& out) {
      std::string text;
      for (const auto& [expires, token] : spent.tokens)
        text += std::to_string(expires) + " " + token + "\n";
      out.Write(text);
    });
  }

  const OldFile old(path);
  Reply last;
  bool any = false;
  // The file as the last writer left it is not read again: its record
  // names this very state of it (diary::FileStamp) and its last reply.
  // Any other file, or no record, is read whole and checked.
  std::optional<Reply> recorded;
  size_t insert = std::string::npos;  // where the new reply goes; npos: written anew
  if (old.exists() && old.size() > 0) recorded = internal::RecordedLast(path, old.fd());
  if (recorded) {
    const uint64_t tail = std::min<uint64_t>(old.size(), 256);
    insert = InsertionPoint(old.Read(0, kDeclaration.size(), path),
                            old.Read(old.size() - tail, tail, path), old.size());
    if (insert == std::string::npos) recorded.reset();
  }
  std::string whole;  // the file's bytes, when they had to be read
  if (recorded) {
    last = std::move(*recorded);
    any = last.sequence > 0;
  } else if (old.exists()) {
    whole = old.Read(0, old.size(), path);
    ForEachReplyIn(whole, path, [&](Reply&& r) {
      last = std::move(r);
      any = true;
    });
    insert = InsertionPoint(whole, whole, whole.size());
  }
  if (fresh.check) {
    result.refusal = fresh.check(any ? &last : nullptr);
    if (!result.refusal.empty()) {
      result.outcome = Appended::Outcome::kRefused;
      return result;
    }
  }
  Reply reply = fresh.reply;
  reply.sequence = any ? last.sequence + 1 : 1;
  result.sequence = reply.sequence;

  // The new reply goes before the root's end tag, and the bytes before it
  // are copied by the kernel from the old file as they are. A file of
  // another shape is written anew with what it held.
  const std::string element = Encode(ReplyElement(reply));
  const std::optional<diary::FileStamp> stamp = Write(path, [&](filesystem::AtomicFileWriter& out) {
    if (insert != std::string::npos) {
      out.CopyFrom(old.fd(), 0, insert);
      out.Write(element);
      out.Write(kEnd);
      out.Write("\n");
      return;
    }
    std::vector<Reply> all;
    ForEachReplyIn(whole, path, [&](Reply&& r) { all.push_back(std::move(r)); });
    all.push_back(reply);
    out.Write(FileBytes(all));
  });
  if (stamp) internal::RecordLast(path, *stamp, reply);
  return result;
}

}  // namespace comments
