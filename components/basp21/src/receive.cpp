#include "receive.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "automation/error.h"
#include "filesystem/fso.h"

namespace basp21 {
namespace {

namespace fs = std::filesystem;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Journal lines are "account<TAB>uidl"; neither part may hold a tab or a
// line break of its own.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Server {
  std::string host;  // as it goes into the URL ("[::1]" for IPv6)
  std::string bare;  // as the resolver takes it ("::1")
  int port = 110;
};

std::optional<Server> ParseServer(const std::string& text) {
  size_t tab = text.find('\t');
  std::string host = Trim(text.substr(0, tab));
  std::string port = tab == std::string::npos ? "" : Trim(text.substr(tab + 1));
  if (host.empty()) return std::nullopt;
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  // Only what a host name or address is made of: nothing that could turn
  // the URL into another request (user info, path, query).
  for (char c : bare) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return std::nullopt;
  }
  Server s;
  s.host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  s.bare = bare;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    s.port = std::stoi(port);
    if (s.port < 1 || s.port > 65535) return std::nullopt;
  }
  return s;
}

bool IsTlsError(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

// The machine itself, by address: 127.0.0.0/8, ::1, and 127.0.0.0/8 in
// its IPv6 form.
bool IsLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool IsLoopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  in_addr v4{};
  std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
  return IsLoopbackV4(v4);
}

// A host that should be the machine itself: a loopback address written
// out, or "localhost". Only a hint for the dialogue: what decides is the
// address the connection goes to (IsLoopback), so a name that resolves
// elsewhere gets no clear login.
bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return IsLoopbackV4(v4);
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IsLoopbackV6(v6);
  return strcasecmp(host.c_str(), "localhost") == 0;
}

// How the password is kept off the line.
enum class Guard {
  Tls,            // port 995: TLS from the first byte
  Stls,           // STLS, or no session at all
  LoopbackClear,  // the machine itself: STLS when offered, else any login
};

}  // namespace

bool IsLoopback(const struct sockaddr* a) {
  if (a->sa_family == AF_INET)
    return IsLoopbackV4(reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
  if (a->sa_family == AF_INET6)
    return IsLoopbackV6(reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  return false;
}

namespace {

// One POP3 session over one connection. libcurl opens it: the connection,
// TLS with the certificate checked, STLS, and the login. The commands after
// that are written here over libcurl's connection, so that several go out
// at once where the server allows it (PIPELINING): one round trip for all
// the deletions, a window of retrievals in flight. A second connection is
// refused outright: message numbers and deletion marks belong to one.
class Session {
 public:
  Session(const Server& server, const ReceiveRequest& request, Guard guard)
      : loopbackOnly_(guard == Guard::LoopbackClear) {
    InitCurl();
    curl_ = curl_easy_init();
    if (!curl_)
      throw automation::Error(automation::kUnexpected, "libcurl failed to start", "BASP21");
    url_ = std::string(guard == Guard::Tls ? "pop3s://" : "pop3://") + server.host + ":" +
           std::to_string(server.port) + "/";
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl_, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, request.password.c_str());
    if (guard == Guard::Stls)
      curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (guard == Guard::LoopbackClear)
      curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    // Certificates and host names are always checked.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store is the system's; CURL_CA_BUNDLE names another one, as
    // for the curl tool (the tests' own certificate authority).
    if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca)
      curl_easy_setopt(curl_, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &Session::OpenSocket);
    curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
    buffer_.resize(kReadBytes);
  }
  ~Session() { Close(); }

  // Connects and logs in.
  CURLcode Open() {
    error_[0] = 0;
    CURLcode c = curl_easy_perform(curl_);
    if (c == CURLE_OK) c = curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket_);
    if (c != CURLE_OK) usable_ = false;
    return c;
  }

  // Sends QUIT, which commits the deletions, and closes. True when the
  // server answered +OK: then the deletions are certainly committed.
  bool Close() {
    if (!curl_) return false;
    bool committed = false;
    if (usable_ && Send("QUIT\r\n")) {
      std::string reply;
      committed = ReadLine(&reply) && reply.starts_with("+OK");
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    return committed;
  }

  // Writes `commands` (each ending in CRLF) at once.
  bool Send(const std::string& commands) {
    size_t done = 0;
    while (done < commands.size()) {
      size_t n = 0;
      CURLcode c = curl_easy_send(curl_, commands.data() + done, commands.size() - done, &n);
      if (c == CURLE_AGAIN) {
        if (!Wait(POLLOUT)) return Broken("the server takes no more commands");
        continue;
      }
      if (c != CURLE_OK) return Broken(curl_easy_strerror(c));
      done += n;
    }
    return true;
  }

  // The status line of the next answer; false when the connection failed.
  // *ok tells "+OK" from "-ERR".
  bool Status(bool* ok) {
    std::string line;
    if (!ReadLine(&line)) return false;
    *ok = line.starts_with("+OK");
    if (!*ok && !line.starts_with("-ERR"))
      return Broken("not a POP3 answer: " + line.substr(0, 80));
    return true;
  }

  // The lines of a multi-line answer, up to its "." line, unstuffed, handed
  // to `sink` in large pieces (false from `sink` stops with an error).
  bool Lines(const std::function<bool(const char*, size_t)>& sink) {
    for (;;) {
      // Whole lines, as many as the buffer holds, in one piece; a line that
      // begins with "." ends the piece.
      const char* p = in_.data() + inPos_;
      const char* end = in_.data() + in_.size();
      const char* run = p;
      while (p < end) {
        if (atLineStart_ && *p == '.') {
          const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
          if (!eol) break;  // not all there yet
          if (run < p && !sink(run, p - run)) return Broken("cannot keep the message");
          std::string_view rest(p + 1, eol - p);
          inPos_ = (eol + 1) - in_.data();
          if (rest == "\r\n" || rest == "\n") return true;  // the end
          p += 1;                                           // the stuffed dot goes
          run = p;
        }
        const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
        if (!eol) {
          atLineStart_ = false;
          p = end;
          break;
        }
        p = eol + 1;
        atLineStart_ = true;
      }
      if (run < p && !sink(run, p - run)) return Broken("cannot keep the message");
      inPos_ = p - in_.data();
      if (!Fill()) return false;
    }
  }

  bool usable() const { return usable_; }
  const std::string& error() const { return why_; }
  std::string Error(CURLcode c) const {
    return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(c));
  }

 private:
  static constexpr size_t kReadBytes = 256 * 1024;
  static constexpr int kTimeoutMs = 120 * 1000;

  bool Broken(const std::string& why) {
    if (usable_) why_ = why;
    usable_ = false;
    return false;
  }

  bool Wait(short events) {
    struct pollfd p {
      static_cast<int>(socket_), events, 0
    };
    for (;;) {
      int r = poll(&p, 1, kTimeoutMs);
      if (r < 0 && errno == EINTR) continue;
      return r == 1;
    }
  }

  // More bytes into the buffer, after what is still unread.
  bool Fill() {
    if (!usable_) return false;
    in_.erase(0, inPos_);
    inPos_ = 0;
    for (;;) {
      size_t n = 0;
      CURLcode c = curl_easy_recv(curl_, buffer_.data(), buffer_.size(), &n);
      if (c == CURLE_AGAIN) {
        if (!Wait(POLLIN)) return Broken("the server stopped answering");
        continue;
      }
      if (c != CURLE_OK) return Broken(curl_easy_strerror(c));
      if (n == 0) return Broken("the server closed the connection");
      in_.append(buffer_.data(), n);
      return true;
    }
  }

  bool ReadLine(std::string* line) {
    for (;;) {
      size_t eol = in_.find('\n', inPos_);
      if (eol != std::string::npos) {
        *line = in_.substr(inPos_, eol + 1 - inPos_);
        inPos_ = eol + 1;
        atLineStart_ = true;
        return true;
      }
      if (in_.size() - inPos_ > (64u << 10)) return Broken("an answer line without end");
      if (!Fill()) return false;
    }
  }

  static curl_socket_t OpenSocket(void* self, curlsocktype, struct curl_sockaddr* a) {
    auto* s = static_cast<Session*>(self);
    if (s->sockets_++ > 0) return CURL_SOCKET_BAD;
    // A name that should mean the machine itself but resolves elsewhere
    // gets no clear login.
    if (s->loopbackOnly_ && !IsLoopback(&a->addr)) return CURL_SOCKET_BAD;
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  bool loopbackOnly_;
  CURL* curl_ = nullptr;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::string url_;
  char error_[CURL_ERROR_SIZE] = {};
  int sockets_ = 0;
  bool usable_ = true;
  std::string why_;
  std::string in_;  // received, not yet read from inPos_ on
  size_t inPos_ = 0;
  bool atLineStart_ = true;
  std::vector<char> buffer_;
};

struct Message {
  int number;
  std::string uid;      // empty when the server has no UIDL
  long long size = -1;  // as LIST gives it; -1 when it gives none
};

// The fields of a journal line, split at its tabs.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// "number second" lines of a UIDL or LIST answer, by message number.
std::map<int, std::string> ParseListing(const std::string& text) {
  std::map<int, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int number = 0;
    std::string second;
    if (!(fields >> number >> second) || number <= 0) continue;
    out.emplace(number, second);
  }
  return out;
}

// A size of a LIST line; a number too large to hold is as large as can be.
long long ParseSize(const std::string& text) {
  long long size = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  if (error != std::errc() || end != text.data() + text.size() || size < 0) return -1;
  return size;
}

// The ids of the messages saved whose deletion may not be committed yet,
// one line each: "account<TAB>uid<TAB>temporary name<TAB>size". The
// temporary name is the file the message was in when its id was written,
// which matters to RecoverInterrupted; the size is what LIST gave for it.
// An id stays only until a QUIT is answered after its deletion: a server
// may give the same id to another message once the first is gone (ids that
// are message numbers or digests of the content), and that message must be
// retrieved, not deleted unread. Lines of an older form have two or three
// fields.
class Journal {
 public:
  Journal(const fs::path& folder, std::string account)
      : path_(folder / kJournalName), account_(std::move(account)) {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    std::istringstream in(filesystem::ReadWholeFile(path_));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = Fields(line);
      if (f.size() < 2) continue;
      if (f[0] != account_) {
        others_.push_back(line);
        continue;
      }
      Entry& e = mine_[f[1]];
      if (f.size() > 2) e.temp = f[2];
      if (f.size() > 3) e.size = ParseSize(f[3]);
    }
  }
  ~Journal() {
    if (fd_ >= 0) close(fd_);
  }

  bool Knows(const Message& m) const { return mine_.count(Escape(m.uid)) > 0; }

  // Forgets the ids the server no longer lists, whose deletion is
  // committed, and those it lists for a message of another size: another
  // message that has been given the id again.
  void KeepOnly(const std::vector<Message>& listed) {
    std::map<std::string, long long> live;
    for (auto& m : listed) live.emplace(Escape(m.uid), m.size);
    const size_t before = mine_.size();
    std::erase_if(mine_, [&](const auto& entry) {
      auto l = live.find(entry.first);
      return l == live.end() ||
             (l->second >= 0 && entry.second.size >= 0 && l->second != entry.second.size);
    });
    std::error_code ec;
    if (mine_.size() != before || !fs::exists(path_, ec)) Rewrite();
  }

  void Add(const Message& m, const fs::path& temp) {
    if (fd_ < 0) fd_ = OpenPrivate(O_APPEND);
    Entry e{Escape(temp.filename().string()), m.size};
    std::string line = Line(Escape(m.uid), e);
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw SaveError("cannot write " + path_.string());
    mine_[Escape(m.uid)] = e;
  }

  void Flush() {
    if (fd_ >= 0 && fdatasync(fd_) != 0) throw SaveError("cannot flush " + path_.string());
  }

  // The deletions of these ids are committed (QUIT was answered).
  void Forget(const std::vector<std::string>& uids) {
    const size_t before = mine_.size();
    for (auto& uid : uids) mine_.erase(Escape(uid));
    if (mine_.size() != before) Rewrite();
  }

  struct SaveError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

 private:
  struct Entry {
    std::string temp;  // escaped
    long long size = -1;
  };

  std::string Line(const std::string& uid, const Entry& e) const {
    return account_ + "\t" + uid + "\t" + e.temp + "\t" +
           (e.size >= 0 ? std::to_string(e.size) : std::string()) + "\n";
  }

  // The journal, for this account alone: it names the account and the
  // server, and the umask may leave a new file readable to everyone. A file
  // of an older version made so is narrowed too.
  int OpenPrivate(int flags) const {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (fd < 0) throw SaveError("cannot open " + path_.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
      close(fd);
      throw SaveError("cannot make " + path_.string() + " private: " + std::strerror(errno));
    }
    return fd;
  }

  void Rewrite() {
    // Lines appended later go to the new file.
    if (fd_ >= 0) close(std::exchange(fd_, -1));
    // The new file takes the mode of the one it replaces.
    close(OpenPrivate(0));
    std::string text;
    for (auto& line : others_) text += line + "\n";
    for (auto& [uid, e] : mine_) text += Line(uid, e);
    filesystem::WriteFileAtomically(path_, text);
  }

  fs::path path_;
  std::string account_;
  std::map<std::string, Entry> mine_;  // by escaped id
  std::vector<std::string> others_;
  int fd_ = -1;
};

std::string FinalName(int sequence) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%04d.eml", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sequence);
  return buf;
}

// A call killed after a batch's ids were journalled but before its files
// were renamed left complete, flushed messages under their temporary names;
// the server still has them, but the journal will have them deleted there.
// They are put in place now. Any other temporary file is a message whose
// id was never journalled: the server sends it again, so it goes. A
// journalled temporary file is never removed otherwise: its id alone,
// without it, means that the message was put in place.
std::vector<fs::path> RecoverInterrupted(const fs::path& folder, int& sequence) {
  // The journal lists the ids in the order the messages came; their names
  // are given in that order, so that they sort as the server sent them
  // (the folder lists files in no useful order, and their times may tie).
  std::vector<std::string> order;
  std::set<std::string> journalled;
  std::error_code ec;
  if (fs::exists(folder / kJournalName, ec)) {
    std::istringstream in(filesystem::ReadWholeFile(folder / kJournalName));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = Fields(line);
      if (f.size() > 2 && !f[2].empty() && journalled.insert(f[2]).second) order.push_back(f[2]);
    }
  }
  std::map<std::string, fs::path> left;  // by the name as journalled
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(".basp21-", 0) != 0 || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    if (!journalled.count(Escape(name))) {
      unlink(it->path().c_str());
      continue;
    }
    left.emplace(Escape(name), it->path());
  }
  std::vector<fs::path> recovered;
  for (const auto& journalledName : order) {
    auto file = left.find(journalledName);
    if (file == left.end()) continue;
    for (;;) {
      fs::path target = folder / FinalName(++sequence);
      if (::syscall(SYS_renameat2, AT_FDCWD, file->second.c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0) {
        recovered.push_back(target);
        break;
      }
      if (errno != EEXIST) break;  // left for the next call
    }
  }
  if (!recovered.empty()) filesystem::SyncPath(folder);
  return recovered;
}

// One message on its way to disk: written under a temporary name (in
// large writes: libcurl hands the body over line by line), flushed with the
// rest of its batch, then renamed to its final name, which nothing else
// has or will get.
class Saver {
 public:
  Saver(const fs::path& folder, long long maxBytes) : folder_(folder), maxBytes_(maxBytes) {
    std::string pattern = (folder / ".basp21-XXXXXX.tmp").string();
    fd_ = mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd_ < 0)
      throw Journal::SaveError("cannot create a file in " + folder.string() + ": " +
                               std::strerror(errno));
    temp_ = pattern;
    buffer_.reserve(kBufferBytes);
  }
  ~Saver() {
    if (fd_ >= 0) close(fd_);
    if (!renamed_ && !kept_) unlink(temp_.c_str());
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Past the limit, the rest is only counted: the message is not kept.
  bool Append(const char* p, size_t n) {
    size_ += static_cast<long long>(n);
    if (size_ > maxBytes_) {
      if (!tooLarge_) std::string().swap(buffer_);
      tooLarge_ = true;
      return true;
    }
    buffer_.append(p, n);
    return buffer_.size() < kBufferBytes || WriteOut();
  }

  // All bytes written, and their way to the disk started, so that the
  // flush of the batch finds them mostly there.
  bool Finish() {
    if (!WriteOut()) return false;
    std::string().swap(buffer_);  // the batch waits without its buffers
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
  }

  // The bytes on the disk, and the file closed.
  bool Flush() {
    bool ok = fdatasync(fd_) == 0;
    if (!ok) error_ = errno;
    if (close(fd_) != 0 && ok) {
      error_ = errno;
      ok = false;
    }
    fd_ = -1;
    return ok;
  }

  int error() const { return error_; }
  long long size() const { return size_; }
  bool tooLarge() const { return tooLarge_; }
  // Flushed and journalled but not renamed: the file stays under its
  // temporary name for the next call to put in place.
  void Keep() { kept_ = true; }
  const fs::path& temp() const { return temp_; }

  // Renames the flushed file to the next free final name, never replacing
  // one. The folder still has to be flushed.
  fs::path Rename(int& sequence) {
    for (;;) {
      fs::path target = folder_ / FinalName(++sequence);
      if (::syscall(SYS_renameat2, AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0) {
        renamed_ = true;
        return target;
      }
      if (errno != EEXIST)
        throw Journal::SaveError("cannot rename " + temp_.string() + ": " + std::strerror(errno));
    }
  }

 private:
  static constexpr size_t kBufferBytes = 1 << 20;

  bool WriteOut() {
    const char* p = buffer_.data();
    size_t n = buffer_.size();
    while (n > 0) {
      ssize_t w = write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    buffer_.clear();
    return true;
  }

  const fs::path& folder_;
  const long long maxBytes_;
  fs::path temp_;
  std::string buffer_;
  int fd_ = -1;
  int error_ = 0;
  long long size_ = 0;
  bool renamed_ = false;
  bool kept_ = false;
  bool tooLarge_ = false;
};

class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    locked_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// One call: the folder made ready, the session opened, the mailbox listed,
// the messages saved in batches, and the saved ones deleted, each a step of
// its own. A step that fails notes the failure in the result; what was
// saved before it stays in the result all the same.
class Receiver {
 public:
  Receiver(const ReceiveRequest& request, const SessionHook& hook)
      : request_(request), hook_(hook) {}

  ReceiveResult Run() {
    result_.sizeLimit = request_.maxMessageBytes;
    if (!PrepareFolder() || !Connect()) return std::move(result_);
    if (!List()) return std::move(result_);
    try {
      if (withUid_) journal_->KeepOnly(messages_);
      Point(SessionPoint::Listed, -1);
      RetrieveAll();
      DeleteSaved();
    } catch (const Journal::SaveError& e) {
      Failed(ReceiveFailure::CannotSave, e.what());
    } catch (const automation::Error& e) {
      Failed(ReceiveFailure::CannotSave, e.description());
    }
    Finish();
    return std::move(result_);
  }

 private:
  struct Pending {
    const Message* message;
    int index;
    std::unique_ptr<Saver> saver;
  };
  struct Deletion {
    const Message* message;
    int index;  // -1: saved by an earlier call
  };

  void Point(SessionPoint p, int index) const {
    if (hook_) hook_(p, index);
  }

  bool Failed(ReceiveFailure f, std::string detail) {
    result_.failure = f;
    result_.detail = std::move(detail);
    return false;
  }

  void Lost() { Failed(ReceiveFailure::ConnectionLost, where_ + ": " + session_->error()); }

  // The server text read, the folder locked, and what a call cut short
  // left there put in place before anything else, so that it waits in the
  // folder for the caller even when the server cannot be reached now.
  bool PrepareFolder() {
    server_ = ParseServer(request_.server);
    if (!server_) {
      std::string shown = request_.server;
      for (char& c : shown)
        if (c == '\t') c = ':';
      return Failed(ReceiveFailure::BadServer, shown);
    }
    std::error_code ec;
    if (!fs::is_directory(request_.folder, ec))
      return Failed(ReceiveFailure::NoFolder, request_.folder.string());
    lock_ = std::make_unique<FolderLock>(request_.folder);
    if (!lock_->locked()) return Failed(ReceiveFailure::Busy, request_.folder.string());
    // The journal is rewritten through a temporary file beside it, which a
    // call killed before the rename leaves behind.
    filesystem::RemoveStaleTemporaries(request_.folder / kJournalName);
    try {
      // The files put in place are the caller's whatever happens next:
      // they come back with a failure too.
      for (auto& p : RecoverInterrupted(request_.folder, sequence_))
        result_.saved.push_back(p.string());
    } catch (const automation::Error& e) {
      return Failed(ReceiveFailure::CannotSave, e.description());
    }
    where_ = server_->host + ":" + std::to_string(server_->port);
    return true;
  }

  // Connection, TLS and login, first of all, so that their failures read
  // as such.
  bool Connect() {
    Guard guard = server_->port == 995            ? Guard::Tls
                  : IsLoopbackHost(server_->bare) ? Guard::LoopbackClear
                                                  : Guard::Stls;
    session_ = std::make_unique<Session>(*server_, request_, guard);
    CURLcode c = session_->Open();
    // No STLS (or STLS refused): no login of any kind goes out in clear, not
    // even one that sends only a digest, since a server in between that
    // strips STLS chooses the challenge and can try passwords against the
    // answer at leisure.
    if (c == CURLE_USE_SSL_FAILED && guard == Guard::Stls)
      return Failed(ReceiveFailure::NoEncryption, where_);
    if (c == CURLE_OK) return true;
    ReceiveFailure f = ReceiveFailure::ProtocolError;
    if (c == CURLE_LOGIN_DENIED)
      f = ReceiveFailure::LoginRefused;
    else if (IsTlsError(c))
      f = ReceiveFailure::TlsFailed;
    else if (c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_CONNECT ||
             c == CURLE_OPERATION_TIMEDOUT)
      f = ReceiveFailure::CannotConnect;
    else if (c == CURLE_RECV_ERROR || c == CURLE_SEND_ERROR || c == CURLE_GOT_NOTHING)
      f = ReceiveFailure::ConnectionLost;
    return Failed(f, where_ + ": " + session_->Error(c));
  }

  // Multi-line answers collected whole (CAPA, UIDL, LIST), sent at once
  // where the server allows it; nullopt for -ERR. A lost connection marks
  // the result and gives nullopt for the rest.
  std::vector<std::optional<std::string>> Listings(const std::vector<std::string>& commands) {
    std::vector<std::optional<std::string>> answers(commands.size());
    std::string all;
    for (auto& c : commands) all += c + "\r\n";
    if (pipelining_ && !session_->Send(all)) {
      Lost();
      return answers;
    }
    for (size_t i = 0; i < commands.size(); ++i) {
      bool ok = false;
      std::string text;
      if ((!pipelining_ && !session_->Send(commands[i] + "\r\n")) || !session_->Status(&ok) ||
          (ok && !session_->Lines([&](const char* p, size_t n) {
            text.append(p, n);
            return true;
          }))) {
        Lost();
        return answers;
      }
      if (ok) answers[i] = std::move(text);
    }
    return answers;
  }

  // Whether several commands may go out at once, and the messages with
  // their ids (or, from a server without UIDL, their numbers only) and
  // sizes.
  bool List() {
    if (std::optional<std::string> caps = Listings({"CAPA"})[0]) {
      std::istringstream lines(*caps);
      std::string line;
      while (std::getline(lines, line))
        pipelining_ = pipelining_ || Upper(Trim(line)) == "PIPELINING";
    }
    std::vector<std::optional<std::string>> lists;
    if (session_->usable()) lists = Listings({"UIDL", "LIST"});
    if (!session_->usable() || (!lists[0] && !lists[1])) {
      if (result_.failure == ReceiveFailure::None)
        Failed(ReceiveFailure::ProtocolError, where_ + ": the server lists no messages");
      return false;
    }
    withUid_ = lists[0].has_value();  // -ERR: a server without UIDL
    // The end of every message is its "." line, which a cut connection
    // never sends: no sizes are needed to tell a complete message.
    std::map<int, std::string> sizes;
    if (lists[1]) sizes = ParseListing(*lists[1]);
    for (auto& [number, second] : ParseListing(withUid_ ? *lists[0] : *lists[1])) {
      auto size = sizes.find(number);
      messages_.push_back({number, withUid_ ? second : std::string(),
                           size == sizes.end() ? -1 : ParseSize(size->second)});
    }
    journal_ =
        std::make_unique<Journal>(request_.folder, Escape(request_.user) + "@" + Lower(where_));
    return true;
  }

  // Messages are flushed to disk in batches, the files one after another
  // and the folder once: started early, a file's flush costs little more
  // than the transfer of a small mail. Retrievals are in flight together:
  // with PIPELINING a window of them, else one.
  void RetrieveAll() {
    std::vector<size_t> wanted;
    for (size_t i = 0; i < messages_.size(); ++i) {
      const Message& m = messages_[i];
      if (withUid_ && journal_->Knows(m))
        deletions_.push_back({&m, -1});  // saved by a call whose QUIT never came
      else if (m.size > request_.maxMessageBytes)
        result_.tooLarge.push_back({m.number, m.uid, m.size});  // stays on the server
      else
        wanted.push_back(i);
    }
    const size_t window = pipelining_ ? 16 : 1;
    size_t sent = 0;
    bool stop = false;
    for (size_t k = 0; k < wanted.size() && !stop; ++k) {
      std::string commands;
      for (; sent < wanted.size() && sent < k + window; ++sent)
        commands += "RETR " + std::to_string(messages_[wanted[sent]].number) + "\r\n";
      if (!commands.empty() && !session_->Send(commands)) {
        Lost();
        break;
      }
      bool ok = false;
      if (!session_->Status(&ok)) {
        Lost();
        break;
      }
      if (!ok) continue;  // gone meanwhile
      if (!Retrieve(messages_[wanted[k]], static_cast<int>(wanted[k]))) break;
      if (batch_.size() >= kBatchMessages || batchBytes_ >= kBatchBytes) stop = !Commit();
    }
    // What is complete is kept, also after a broken session; the journal
    // then tells the next call to delete it only.
    if (result_.failure == ReceiveFailure::None ||
        result_.failure == ReceiveFailure::ConnectionLost)
      Commit();
  }

  // One message, its status line read, into a file of the batch.
  bool Retrieve(const Message& m, int index) {
    auto saver = std::make_unique<Saver>(request_.folder, request_.maxMessageBytes);
    bool started = false;
    bool read = session_->Lines([&](const char* p, size_t n) {
      if (!started) {
        started = true;
        Point(SessionPoint::RetrieveStarted, index);
      }
      return saver->Append(p, n);
    });
    if (read && saver->tooLarge()) {  // LIST said less: it stays on the server all the same
      result_.tooLarge.push_back({m.number, m.uid, saver->size()});
      return true;
    }
    if (!read || !saver->Finish()) {
      if (saver->error() != 0)
        Failed(ReceiveFailure::CannotSave,
               request_.folder.string() + ": " + std::strerror(saver->error()));
      else
        Lost();
      return false;
    }
    batchBytes_ += static_cast<size_t>(saver->size());
    batch_.push_back({&m, index, std::move(saver)});
    return true;
  }

  // Flushes, journals and renames the batch; false when it cannot go on.
  bool Commit() {
    if (batch_.empty()) return true;
    std::vector<Pending> done = std::move(batch_);
    batch_.clear();
    batchBytes_ = 0;
    // Each file of the batch flushed (the first flush commits the file
    // system's journal for all of them, so the others cost little), and
    // nothing else of the file system.
    for (auto& p : done) {
      if (!p.saver->Flush())  // nothing is deleted: the server keeps the batch
        return Failed(ReceiveFailure::CannotSave, "cannot flush " + p.saver->temp().string() +
                                                      ": " + std::strerror(p.saver->error()));
    }
    // The ids go to the journal, flushed, before any file gets its final
    // name: a kill between the two then leaves a journalled temporary file,
    // which the next call puts in place, and never a mail in place whose id
    // nobody knows (it would come from the server a second time).
    bool journalled = true;
    if (withUid_) {
      try {
        for (auto& p : done) journal_->Add(*p.message, p.saver->temp());
        journal_->Flush();
      } catch (const Journal::SaveError& e) {
        // Still deleted: the files are safe, and a session that ends well
        // needs no journal. Only a break from here on brings them twice.
        journalled = Failed(ReceiveFailure::CannotSave, e.what());
      }
    }
    Point(SessionPoint::Journalled, -1);
    for (size_t i = 0; i < done.size(); ++i) {
      try {
        result_.saved.push_back(done[i].saver->Rename(sequence_).string());
      } catch (const Journal::SaveError& e) {
        // The journal names the rest: they stay as they are, and the next
        // call puts them in place and deletes them on the server. Removed
        // now, their ids would have them deleted there unsaved.
        if (withUid_)
          for (size_t j = i; j < done.size(); ++j) done[j].saver->Keep();
        return Failed(ReceiveFailure::CannotSave, e.what());
      }
    }
    try {
      filesystem::SyncPath(request_.folder);
    } catch (const automation::Error& e) {
      // In place but not safe yet: kept on the server, it comes again.
      return Failed(ReceiveFailure::CannotSave, e.description());
    }
    for (auto& p : done) {
      Point(SessionPoint::Saved, p.index);
      deletions_.push_back({p.message, p.index});
    }
    return journalled;
  }

  // The deletions, all at once after the last retrieval; they take effect
  // with QUIT (POP3 deletes only then anyway).
  void DeleteSaved() {
    if (!session_->usable() || deletions_.empty()) return;
    std::string commands;
    for (size_t i = 0; i < deletions_.size(); ++i) {
      commands += "DELE " + std::to_string(deletions_[i].message->number) + "\r\n";
      if (pipelining_ && i + 1 < deletions_.size()) continue;
      if (!session_->Send(commands)) break;
      commands.clear();
      // The answers to what was sent.
      for (size_t j = pipelining_ ? 0 : i; j <= i; ++j) {
        bool ok = false;
        if (!session_->Status(&ok)) break;
        if (ok) deleted_.push_back(deletions_[j].message->uid);
        if (ok && deletions_[j].index < 0)
          result_.deletedUnread.push_back(deletions_[j].message->uid);
        if (deletions_[j].index >= 0) Point(SessionPoint::Deleted, deletions_[j].index);
      }
      if (!session_->usable()) break;
    }
    if (!session_->usable() && result_.failure == ReceiveFailure::None) Lost();
  }

  void Finish() {
    try {
      journal_->Flush();
    } catch (const Journal::SaveError&) {
      // Every id that matters was flushed before its deletion.
    }
    Point(SessionPoint::BeforeQuit, -1);
    // Once QUIT is answered, the deletions are committed: their ids go, so
    // that a message that gets one of them later is not taken for one of
    // these.
    if (session_->Close() && withUid_) {
      try {
        journal_->Forget(deleted_);
      } catch (const Journal::SaveError& e) {
        if (result_.failure == ReceiveFailure::None) Failed(ReceiveFailure::CannotSave, e.what());
      } catch (const automation::Error& e) {
        if (result_.failure == ReceiveFailure::None)
          Failed(ReceiveFailure::CannotSave, e.description());
      }
    }
    if (result_.saved.empty() && result_.failure == ReceiveFailure::None)
      result_.failure = ReceiveFailure::NoMail;
  }

  static constexpr size_t kBatchMessages = 64;
  static constexpr size_t kBatchBytes = 32u << 20;

  const ReceiveRequest& request_;
  const SessionHook& hook_;
  ReceiveResult result_;
  std::optional<Server> server_;
  std::string where_;  // host:port, for the texts
  int sequence_ = 0;   // of the final names given by this call
  // Released last: the session ends (QUIT) while the folder is still held.
  std::unique_ptr<FolderLock> lock_;
  std::unique_ptr<Session> session_;
  bool pipelining_ = false;
  bool withUid_ = true;
  std::vector<Message> messages_;
  std::unique_ptr<Journal> journal_;
  std::vector<Pending> batch_;
  size_t batchBytes_ = 0;
  std::vector<Deletion> deletions_;
  std::vector<std::string> deleted_;  // the ids whose DELE was answered +OK
};

}  // namespace

ReceiveResult Receive(const ReceiveRequest& request, const SessionHook& hook) {
  return Receiver(request, hook).Run();
}

namespace {

constexpr size_t kListed = 10;  // items of a text's list; the rest are counted

// The first few items, then how many more.
std::string Listed(const std::vector<std::string>& items, const std::string& between) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < kListed; ++i) out += (i ? between : "") + items[i];
  if (items.size() > kListed) out += " ほか " + std::to_string(items.size() - kListed) + " 通";
  return out;
}

// Ids as the text shows them: escaped, each cut short, the first few.
std::string IdList(const std::vector<std::string>& ids) {
  constexpr size_t kIdChars = 70;
  std::vector<std::string> shown;
  for (auto& uid : ids) {
    std::string id = Escape(uid);
    if (id.size() > kIdChars) id = id.substr(0, kIdChars) + "...";
    shown.push_back(std::move(id));
  }
  return Listed(shown, ", ");
}

// A size limit as the text gives it.
std::string SizeText(long long bytes) {
  if (bytes > 0 && bytes % (1LL << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " バイト";
}

}  // namespace

std::string NoticeText(const ReceiveResult& r) {
  std::vector<std::string> texts;
  if (!r.deletedUnread.empty())
    texts.push_back(
        "前回の受信で保存済みのメール " + std::to_string(r.deletedUnread.size()) +
        " 通を、受信し直さずにサーバーから削除しました (ID: " + IdList(r.deletedUnread) + ")");
  if (!r.tooLarge.empty()) {
    std::vector<std::string> each;
    // By its id and size, which stay while its number changes from call to
    // call (the calls of a pass then say the same, once).
    for (auto& m : r.tooLarge)
      each.push_back((m.uid.empty() ? "" : "ID: " + IdList({m.uid}) + "、") +
                     std::to_string(m.size) + " バイト");
    texts.push_back("大きさが上限の " + SizeText(r.sizeLimit) + " を超えるため、メール " +
                    std::to_string(r.tooLarge.size()) + " 通を受信せず、サーバーに残しました (" +
                    Listed(each, "; ") + ")");
  }
  return Listed(texts, " / ");
}

std::string FailureText(const ReceiveResult& r) {
  switch (r.failure) {
    case ReceiveFailure::None:
      return "";
    case ReceiveFailure::NoMail:
      return "新着メールはありません";
    case ReceiveFailure::BadServer:
      return "POP3 サーバーの指定が正しくありません (" + r.detail + ")";
    case ReceiveFailure::NoFolder:
      return "受信メールを保存するフォルダーがありません (" + r.detail + ")";
    case ReceiveFailure::Busy:
      return "同じフォルダーへの受信がほかで実行中です (" + r.detail + ")";
    case ReceiveFailure::CannotConnect:
      return "POP3 サーバーに接続できません (" + r.detail + ")";
    case ReceiveFailure::LoginRefused:
      return "POP3 サーバーがログインを拒否しました。ユーザー名とパスワードを確かめてください (" +
             r.detail + ")";
    case ReceiveFailure::TlsFailed:
      return "POP3 サーバーとの TLS 接続に失敗しました。サーバーの証明書を確かめてください (" +
             r.detail + ")";
    case ReceiveFailure::NoEncryption:
      return "POP3 サーバーが暗号化 (STLS) に対応していないため、パスワードを送らず、メールを受信"
             "しませんでした。メールはサーバーに残っています (" +
             r.detail + ")";
    case ReceiveFailure::ConnectionLost:
      return "POP3 サーバーとの接続が途中で切れました (" + r.detail + ")";
    case ReceiveFailure::ProtocolError:
      return "POP3 サーバーの応答が正しくありません (" + r.detail + ")";
    case ReceiveFailure::CannotSave:
      return "受信したメールを保存できません (" + r.detail + ")";
  }
  return "";
}

}  // namespace basp21
