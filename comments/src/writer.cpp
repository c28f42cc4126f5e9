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

#include "filesystem/fso.h"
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

void Write(const std::string& path,
           const std::function<void(filesystem::AtomicFileWriter&)>& fill) {
  try {
    filesystem::AtomicFileWriter out(path);
    fill(out);
    out.Commit();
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

// "<file>.checked": the identity of the comment file this writer left and
// its last reply, so that the next writer need not parse it again. Only a
// shortcut: a record that is missing, torn or names another file changes
// nothing but the time taken.
std::string Identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

std::string ToHex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

std::optional<Reply> ReadChecked(const std::string& path, size_t size) {
  std::string text;
  try {
    text = ReadOrEmpty(path + ".checked");
  } catch (const Error&) {
    return std::nullopt;
  }
  // identity, Seq, MailID, text, "end": one a line
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  if (lines.size() != 5 || lines[4] != "end" || size == 0) return std::nullopt;
  const std::string identity = Identity(path);
  if (identity.empty() || lines[0] != identity) return std::nullopt;
  Reply last;
  auto [p, ec] = std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), last.sequence);
  auto mailId = FromHex(lines[2]), replyText = FromHex(lines[3]);
  if (ec != std::errc() || p != lines[1].data() + lines[1].size() || !mailId || !replyText)
    return std::nullopt;
  last.mailId = std::move(*mailId);
  last.text = std::move(*replyText);
  return last;
}

void WriteChecked(const std::string& path, const Reply& last) {
  const std::string identity = Identity(path);
  if (identity.empty()) return;
  const std::string record = identity + "\n" + std::to_string(last.sequence) + "\n" +
                             ToHex(last.mailId) + "\n" + ToHex(last.text) + "\nend\n";
  // Not flushed: after a crash the record is missing or names a file
  // that is no more, and the next writer parses.
  const std::string temp = path + ".checked.new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  close(fd);
  if (!ok || rename(temp.c_str(), (path + ".checked").c_str()) != 0) unlink(temp.c_str());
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

  const std::string old = ReadOrEmpty(path);
  std::vector<Reply> all;  // only when the file must be written anew
  Reply last;
  bool any = false;
  // The file as the last writer left it need not be parsed again: its
  // record names the very file (inode, size, change time) and its last
  // reply. Any other file, or no record, is parsed whole.
  if (std::optional<Reply> recorded = ReadChecked(path, old.size())) {
    last = std::move(*recorded);
    any = last.sequence > 0;
  } else {
    ForEachReplyIn(old, path, [&](Reply&& r) {
      last = std::move(r);
      any = true;
    });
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

  // The file as this writer leaves it ends in the root's end tag: the new
  // reply goes before it, and the bytes before stay as they are. A file
  // of another shape (mended by hand, in another encoding) is written anew.
  size_t end = old.rfind(kEnd);
  bool plain = old.starts_with(kDeclaration) && end != std::string::npos &&
               old.find_first_not_of(" \t\r\n", end + kEnd.size()) == std::string::npos;
  const std::string element = Encode(ReplyElement(reply));
  if (plain) {
    Write(path, [&](filesystem::AtomicFileWriter& out) {
      out.Write(std::string_view(old).substr(0, end));
      out.Write(element);
      out.Write(kEnd);
      out.Write("\n");
    });
  } else {
    ForEachReplyIn(old, path, [&](Reply&& r) { all.push_back(std::move(r)); });
    all.push_back(reply);
    const std::string bytes = FileBytes(all);
    Write(path, [&](filesystem::AtomicFileWriter& out) { out.Write(bytes); });
  }
  WriteChecked(path, reply);
  return result;
}

}  // namespace comments
