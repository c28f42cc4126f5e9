#include "hive/hive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hive {
namespace {

struct RootName {
  const char* shortName;
  const char* longName;
};
constexpr RootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"},   {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

std::string Canonical(std::string_view key) {
  auto c = CanonicalKey(key);
  if (!c) throw Error("invalid root in registry key \"" + std::string(key) + "\"");
  return *c;
}

std::string Parent(const std::string& canonical) {
  auto pos = canonical.rfind('\\');
  return pos == std::string::npos ? std::string() : canonical.substr(0, pos);
}

// Numbers are kept as integers, everything else as a blob; a multi-string
// is its parts each ended by a NUL.
void BindData(sqlite3_stmt* st, int index, const Value& v) {
  switch (v.type) {
    case ValueType::DWord:
    case ValueType::QWord:
      sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(v.number));
      break;
    case ValueType::MultiString: {
      std::string joined;
      for (auto& s : v.strings) {
        joined += s;
        joined.push_back('\0');
      }
      sqlite3_bind_blob(st, index, joined.data(), static_cast<int>(joined.size()),
                        SQLITE_TRANSIENT);
      break;
    }
    case ValueType::Binary:
      sqlite3_bind_blob(st, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                        SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_blob(st, index, v.text.data(), static_cast<int>(v.text.size()),
                        SQLITE_TRANSIENT);
  }
}

Value ReadData(sqlite3_stmt* st, int typeCol, int dataCol) {
  Value v;
  v.type = static_cast<ValueType>(sqlite3_column_int(st, typeCol));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, dataCol));
  std::string raw(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, dataCol)));
  switch (v.type) {
    case ValueType::DWord:
    case ValueType::QWord:
      v.number = static_cast<uint64_t>(sqlite3_column_int64(st, dataCol));
      if (v.type == ValueType::DWord) v.number &= 0xffffffffu;
      break;
    case ValueType::MultiString: {
      size_t start = 0;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
          v.strings.push_back(raw.substr(start, i - start));
          start = i + 1;
        }
      }
      if (start < raw.size()) v.strings.push_back(raw.substr(start));
      break;
    }
    case ValueType::Binary:
      v.bytes.assign(raw.begin(), raw.end());
      break;
    default:
      v.text = std::move(raw);
  }
  return v;
}

}  // namespace

namespace {
struct TypeName {
  const char* name;
  ValueType type;
};
constexpr TypeName kTypeNames[] = {
    {"REG_SZ", ValueType::String},
    {"REG_EXPAND_SZ", ValueType::ExpandString},
    {"REG_BINARY", ValueType::Binary},
    {"REG_DWORD", ValueType::DWord},
    {"REG_MULTI_SZ", ValueType::MultiString},
    {"REG_QWORD", ValueType::QWord},
};
}  // namespace

std::optional<ValueType> ValueTypeFromName(std::string_view name) {
  for (auto& e : kTypeNames)
    if (EqualsNoCase(name, e.name)) return e.type;
  return std::nullopt;
}

const char* ValueTypeName(ValueType type) {
  for (auto& e : kTypeNames)
    if (e.type == type) return e.name;
  return "REG_NONE";
}

Value Value::String(std::string s, ValueType type) {
  Value v;
  v.type = type;
  v.text = std::move(s);
  return v;
}
Value Value::DWord(uint32_t n) {
  Value v;
  v.type = ValueType::DWord;
  v.number = n;
  return v;
}
Value Value::QWord(uint64_t n) {
  Value v;
  v.type = ValueType::QWord;
  v.number = n;
  return v;
}
Value Value::Multi(std::vector<std::string> s) {
  Value v;
  v.type = ValueType::MultiString;
  v.strings = std::move(s);
  return v;
}
Value Value::Binary(std::vector<uint8_t> b) {
  Value v;
  v.type = ValueType::Binary;
  v.bytes = std::move(b);
  return v;
}

std::optional<std::string> CanonicalKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) parts.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  const char* root = nullptr;
  for (auto& r : kRoots)
    if (EqualsNoCase(parts[0], r.shortName) || EqualsNoCase(parts[0], r.longName))
      root = r.longName;
  if (!root) return std::nullopt;
  std::string out = root;
  for (size_t i = 1; i < parts.size(); ++i) {
    out += '\\';
    out += parts[i];
  }
  return out;
}

std::string Fold(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

struct Hive::Db {
  sqlite3* db = nullptr;
  bool writable = false;
  ~Db() {
    if (db) sqlite3_close(db);
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw Error(what + ": " + (db ? sqlite3_errmsg(db) : "cannot open the hive"));
  }
  void Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "error";
      sqlite3_free(msg);
      throw Error(std::string("hive: ") + text);
    }
  }
};

namespace {
// A prepared statement that finalizes itself.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
      throw Error(std::string("hive: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st); }
  Stmt& Text(int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(st); }
};

// Every write runs inside one immediate transaction, rolled back on failure.
// Inside WriteTogether the writers join the transaction that is open
// (`own` false) and leave its end to it.
class Transaction {
 public:
  Transaction(sqlite3* db, bool own) : db_(db), done_(!own) {
    if (own && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw Error(std::string("the registry refused the write: ") + sqlite3_errmsg(db));
  }
  void Commit() {
    if (done_) return;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw Error(std::string("the registry refused the write: ") + sqlite3_errmsg(db_));
    done_ = true;
  }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
  bool done_;
};

// A name as stored, whatever it holds.
std::string ColumnText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// A NUL would be stored, but every reader of a name (this one's listings,
// the tools, the web pages) would take it as the end of the name.
void RefuseNul(std::string_view text, const std::string& where) {
  if (text.find('\0') != std::string_view::npos)
    throw Error("the registry refused the write to " + where +
                ": a key or value name cannot hold a NUL character");
}
}  // namespace

std::filesystem::path Hive::PrefixFolder() {
  if (const char* p = std::getenv("QUILLPOST_PREFIX"); p && *p) return p;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    return std::filesystem::path(x) / "quillpost3";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local/share/quillpost3";
  // Without $HOME there is no folder of this account's own to fall back
  // on: one that every account may write (such as /tmp) would let another
  // account make the prefix first and read the hive.
  throw Error("the hive has no folder: set HOME or QUILLPOST_PREFIX");
}

Hive& Hive::Default() {
  static std::mutex mutex;
  static std::unique_ptr<Hive> current;
  std::lock_guard lock(mutex);
  auto file = DefaultFile();
  if (!current || current->file() != file) current = std::make_unique<Hive>(file);
  return *current;
}

std::filesystem::path Hive::DefaultFile() { return PrefixFolder() / "hive.sqlite"; }

Hive::Hive(std::filesystem::path file, Access access) : file_(std::move(file)), access_(access) {}
Hive::~Hive() = default;

namespace {

// Until the next start seals it, the hive holds the POP3 password in plain,
// so other accounts may not read it: the owner reads and writes it, and the
// group (one the administrator picks, such as the web server's) may read it
// and enter its folder. A set-group-id bit on the folder stays, so that new
// files there keep taking the folder's group.
constexpr mode_t kHiveMode = 0640;
constexpr mode_t kFolderMode = 02750;

// Takes from a file or folder of this account the rights that `allowed`
// does not grant. Another account's file is left as it is: that account
// decides who reads it.
void Tighten(const std::filesystem::path& path, mode_t allowed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777 & ~allowed) != 0) ::chmod(path.c_str(), st.st_mode & 07777 & allowed);
}

// The prefix folder (0750) and an empty hive file (0640), made before SQLite
// opens the file, which it would make readable to all.
void CreateHiveFile(const std::filesystem::path& file) {
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST)
      throw Error("the registry refused the write: cannot create the folder " + folder.string() +
                  ": " + std::strerror(errno));
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kHiveMode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw Error("the registry refused the write: cannot create the hive " + file.string() + ": " +
                std::strerror(errno));
  }
  ::fchmod(fd, kHiveMode);  // whatever the umask
  ::close(fd);
}

// The hive, its journal (SQLite gives it the hive's mode, but one left
// behind may be older) and its folder.
void TightenHive(const std::filesystem::path& file) {
  Tighten(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path(),
          kFolderMode);
  Tighten(file, kHiveMode);
  Tighten(file.string() + "-journal", kHiveMode);
}

// A reader that may not write (the web pages, the tools' queries) opens the
// file as it is: no file or folder is made, no mode mended, no journal mode
// set, so a reader under another account with only the group's read right
// reads it. A hive that is not there is an error for such a reader: it
// means a wrong prefix rather than a program that has not run yet.
void OpenForReading(sqlite3*& db, const std::filesystem::path& file) {
  const std::string cannot = "cannot open the hive " + file.string() + " for reading: ";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    throw Error(cannot + (errno == ENOENT ? std::string("there is no such file (is the prefix "
                                                        "the program's own?)")
                                          : std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw Error(cannot + "it is not a file");
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    const int error = db ? sqlite3_system_errno(db) : 0;
    const std::string why = error ? std::strerror(error) : db ? sqlite3_errmsg(db) : "no memory";
    sqlite3_close(db);
    db = nullptr;
    throw Error(cannot + why);
  }
  sqlite3_busy_timeout(db, 10000);
}

}  // namespace

Hive::Db& Hive::Open(bool forWriting) {
  if (db_ && (db_->writable || !forWriting)) return *db_;
  db_.reset();
  auto db = std::make_unique<Db>();
  std::error_code ec;
  // Nothing written yet: an empty hive in memory answers every read. A hive
  // this account may not even look at is not a missing one; opening it below
  // says why it cannot be read.
  if (access_ == Access::kReadOnly && forWriting)
    throw Error("the registry refused the write: the hive " + file_.string() +
                " is open for reading only");
  auto inMemory = [&] {
    if (sqlite3_open_v2(":memory:", &db->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      db->Fail("hive");
  };
  if (access_ == Access::kReadWrite && !forWriting && !std::filesystem::exists(file_, ec) && !ec) {
    inMemory();
  } else if (access_ == Access::kReadOnly) {
    OpenForReading(db->db, file_);
    // A hive made but not yet written holds no tables: it reads as empty.
    sqlite3_stmt* probe = nullptr;
    int rc = sqlite3_prepare_v2(db->db, "SELECT 1 FROM sqlite_master WHERE name='vals'", -1, &probe,
                                nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(probe);
    sqlite3_finalize(probe);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      db->Fail("cannot open the hive " + file_.string() + " for reading");
    const bool schema = rc == SQLITE_ROW;
    if (!schema) {
      sqlite3_close(db->db);
      db->db = nullptr;
      inMemory();
    }
  } else {
    if (forWriting) CreateHiveFile(file_);
    TightenHive(file_);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file_.c_str(), &db->db, flags, nullptr) != SQLITE_OK) {
      // A hive we may only read still answers reads.
      sqlite3_close(db->db);
      db->db = nullptr;
      if (forWriting)
        throw Error("the registry refused the write: cannot open the hive " + file_.string() +
                    " for writing");
      OpenForReading(db->db, file_);
    }
    db->writable = forWriting;
    sqlite3_busy_timeout(db->db, 10000);
  }
  if (!sqlite3_db_readonly(db->db, "main")) {
    // The schema. The hive keeps SQLite's rollback journal rather than WAL:
    // a reader under another account (the web pages) may only read the file
    // and its folder, and WAL needs a shared-memory file beside the hive.
    try {
      db->Exec(
          "CREATE TABLE IF NOT EXISTS keys(fold TEXT PRIMARY KEY, path TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS vals(key TEXT NOT NULL, fold TEXT NOT NULL,"
          " name TEXT NOT NULL, type INTEGER NOT NULL, data, PRIMARY KEY(key, fold));");
    } catch (const Error&) {
      if (forWriting)
        throw Error("the registry refused the write: the hive " + file_.string() + " is read-only");
    }
  } else if (forWriting) {
    throw Error("the registry refused the write: the hive " + file_.string() + " is read-only");
  }
  db_ = std::move(db);
  return *db_;
}

bool Hive::KeyExists(std::string_view key) {
  auto canonical = Canonical(key);
  auto& db = Open(false);
  if (canonical.find('\\') == std::string::npos) return true;  // roots always exist
  Stmt st(db.db, "SELECT 1 FROM keys WHERE fold=?");
  st.Text(1, Fold(canonical));
  return st.Step() == SQLITE_ROW;
}

std::optional<Value> Hive::GetValue(std::string_view key, std::string_view name) {
  auto canonical = Canonical(key);
  auto& db = Open(false);
  Stmt st(db.db, "SELECT type, data FROM vals WHERE key=? AND fold=?");
  st.Text(1, Fold(canonical)).Text(2, Fold(name));
  int rc = st.Step();
  if (rc == SQLITE_ROW) return ReadData(st.st, 0, 1);
  if (rc != SQLITE_DONE) db.Fail("cannot read " + canonical);
  return std::nullopt;
}

namespace {
void EnsureKey(sqlite3* db, const std::string& canonical) {
  for (std::string k = canonical; k.find('\\') != std::string::npos; k = Parent(k)) {
    Stmt st(db, "INSERT OR IGNORE INTO keys(fold, path) VALUES(?, ?)");
    st.Text(1, Fold(k)).Text(2, k);
    if (st.Step() != SQLITE_DONE)
      throw Error("the registry refused the write to " + canonical + ": " + sqlite3_errmsg(db));
  }
}
}  // namespace

void Hive::CreateKey(std::string_view key) {
  auto canonical = Canonical(key);
  RefuseNul(canonical, canonical);
  auto& db = Open(true);
  Transaction tx(db.db, !together_);
  EnsureKey(db.db, canonical);
  tx.Commit();
}

void Hive::SetValue(std::string_view key, std::string_view name, const Value& value) {
  auto canonical = Canonical(key);
  if (canonical.find('\\') == std::string::npos)
    throw Error("the registry refused the write: values cannot stand directly under the root " +
                canonical);
  RefuseNul(canonical, canonical);
  RefuseNul(name, canonical);
  auto& db = Open(true);
  Transaction tx(db.db, !together_);
  EnsureKey(db.db, canonical);
  // An existing value keeps the spelling of its name.
  Stmt st(db.db,
          "INSERT INTO vals(key, fold, name, type, data) VALUES(?, ?, ?, ?, ?) "
          "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  st.Text(1, Fold(canonical)).Text(2, Fold(name)).Text(3, std::string(name));
  sqlite3_bind_int(st.st, 4, static_cast<int>(value.type));
  BindData(st.st, 5, value);
  if (st.Step() != SQLITE_DONE)
    throw Error("the registry refused the write to " + canonical + "\\" + std::string(name) + ": " +
                sqlite3_errmsg(db.db));
  tx.Commit();
}

bool Hive::DeleteValue(std::string_view key, std::string_view name) {
  auto canonical = Canonical(key);
  auto& db = Open(true);
  Transaction tx(db.db, !together_);
  Stmt st(db.db, "DELETE FROM vals WHERE key=? AND fold=?");
  st.Text(1, Fold(canonical)).Text(2, Fold(name));
  if (st.Step() != SQLITE_DONE) db.Fail("cannot delete " + canonical + "\\" + std::string(name));
  bool removed = sqlite3_changes(db.db) > 0;
  tx.Commit();
  return removed;
}

bool Hive::DeleteKey(std::string_view key) {
  auto canonical = Canonical(key);
  if (canonical.find('\\') == std::string::npos)
    throw Error("the registry refused to delete the root " + canonical);
  auto& db = Open(true);
  Transaction tx(db.db, !together_);
  auto fold = Fold(canonical);
  // LIKE would treat "_" and "%" in key names as patterns; compare prefixes.
  Stmt a(db.db, "DELETE FROM vals WHERE key=?1 OR substr(key, 1, length(?1) + 1) = ?1 || '\\'");
  a.Text(1, fold);
  if (a.Step() != SQLITE_DONE) db.Fail("cannot delete " + canonical);
  Stmt b(db.db, "DELETE FROM keys WHERE fold=?1 OR substr(fold, 1, length(?1) + 1) = ?1 || '\\'");
  b.Text(1, fold);
  if (b.Step() != SQLITE_DONE) db.Fail("cannot delete " + canonical);
  bool removed = sqlite3_changes(db.db) > 0;
  tx.Commit();
  return removed;
}

void Hive::WriteTogether(const std::function<void()>& writes) {
  if (together_) return writes();
  auto& db = Open(true);
  Transaction tx(db.db, true);
  together_ = true;
  try {
    writes();
  } catch (...) {
    together_ = false;
    throw;  // the transaction rolls back
  }
  together_ = false;
  tx.Commit();
}

std::vector<std::string> Hive::SubKeys(std::string_view key) {
  auto canonical = Canonical(key);
  auto& db = Open(false);
  auto fold = Fold(canonical);
  Stmt st(db.db,
          "SELECT path FROM keys WHERE substr(fold, 1, length(?1) + 1) = ?1 || '\\' "
          "AND instr(substr(fold, length(?1) + 2), '\\') = 0 ORDER BY fold");
  st.Text(1, fold);
  std::vector<std::string> out;
  while (st.Step() == SQLITE_ROW) {
    std::string path = ColumnText(st.st, 0);
    out.push_back(path.substr(path.rfind('\\') + 1));
  }
  return out;
}

std::vector<std::pair<std::string, Value>> Hive::Values(std::string_view key) {
  auto canonical = Canonical(key);
  auto& db = Open(false);
  Stmt st(db.db, "SELECT name, type, data FROM vals WHERE key=? ORDER BY fold");
  st.Text(1, Fold(canonical));
  std::vector<std::pair<std::string, Value>> out;
  while (st.Step() == SQLITE_ROW) out.emplace_back(ColumnText(st.st, 0), ReadData(st.st, 1, 2));
  return out;
}

}  // namespace hive
