#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/create.h"
#include "automation/server.h"
#include "hive/hive.h"
#include "seal.h"
#include "sealbox/sealbox.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppText = "Quill0post";

// Every test keeps its key in a folder of its own, never in the account's
// real data folder.
class KeyHome {
 public:
  fs::path folder() const { return home_.path() / "sealbox"; }
  fs::path keyFile() const { return folder() / sealbox::kKeyFileName; }

 private:
  testsupport::TempDataHome home_{"qp-sealkey"};
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SealboxServer, RegistersAndIsCreatedByProgId) {
  testsupport::TempPrefix prefix;
  KeyHome home;
  EXPECT_THROW(automation::CreateObject("Sealbox.Encrypt"), automation::Error);
  ASSERT_TRUE(testsupport::RegisterServer("libsealbox.so"));
  auto box = automation::CreateObject("sealbox.encrypt");
  ASSERT_TRUE(box);
  const std::string sealed = box->Call("Encrypt", {"secret", kAppText}).ToText();
  EXPECT_EQ(sealed.rfind("SB1:", 0), 0u);
  EXPECT_EQ(box->Call("Decrypt", {sealed, kAppText}).ToText(), "secret");
  // A missing argument is the caller's error, reported, not a crash.
  EXPECT_THROW(box->Call("Decrypt", {sealed}), automation::Error);
  ASSERT_TRUE(testsupport::UnregisterServer("libsealbox.so"));
  EXPECT_THROW(automation::CreateObject("Sealbox.Encrypt"), automation::Error);
}

TEST(Sealbox, RoundTripsEveryKindOfTextAsPlainAsciiForRegSz) {
  KeyHome home;
  const std::vector<std::string> texts = {
      "",
      "p",
      "pass word with spaces",
      "パスワード日本語",
      std::string("nul\0inside", 10),
      std::string(5000, 'x'),
      "\r\n\t\"\\:;=",
  };
  for (const auto& text : texts) {
    const std::string sealed = sealbox::Seal(text, kAppText, home.folder());
    ASSERT_EQ(sealed.rfind("SB1:", 0), 0u);
    for (unsigned char c : sealed)
      ASSERT_TRUE(c > 0x20 && c < 0x7f) << "not plain printable ASCII: " << sealed;
    EXPECT_EQ(sealbox::Open(sealed, kAppText, home.folder()), text);
    // A fresh nonce each time: the same password never gives the same text.
    EXPECT_NE(sealbox::Seal(text, kAppText, home.folder()), sealed);
  }
}

TEST(Sealbox, AnotherApplicationTextOpensNothing) {
  KeyHome home;
  const std::string sealed = sealbox::Seal("secret", kAppText, home.folder());
  for (const char* other : {"", "Quill0posT", "Quill0post ", "Quill0pos", "x"})
    EXPECT_EQ(sealbox::Open(sealed, other, home.folder()), "") << other;
  EXPECT_EQ(sealbox::Open(sealed, kAppText, home.folder()), "secret");
}

TEST(Sealbox, DamagedTruncatedAndForeignTextsOpenToEmpty) {
  KeyHome home;
  const std::string sealed = sealbox::Seal("secret", kAppText, home.folder());
  const std::string body = sealed.substr(4);
  // One row per kind of text that is not a sealed text of this key.
  const std::vector<std::string> rows = {
      "",             // a fresh settings key
      "secret",       // a plain password under the flag "1"
      "SB1:",         // the mark alone
      "SB1:====",     // padding only
      "SB1:AAAA",     // too short for nonce and tag
      "sb1:" + body,  // the mark is exact
      "SB2:" + body,  // a later format
      body,           // the mark lost
      sealed + "A",   // a character too many
      sealed + "\n",  // trailing line break
      " " + sealed,   // leading blank
      sealed.substr(0, sealed.size() - 1),
      sealed.substr(0, sealed.size() - 4),
      sealed.substr(0, sealed.size() / 2),
      "SB1:" + body.substr(0, 10) + "*" + body.substr(11),  // not base64
      "SB1:" + body.substr(0, 8) + "=" + body.substr(9),    // padding in the middle
      "SB1:" + std::string(10000, 'A'),                     // long, well-formed, wrong
  };
  for (const auto& row : rows) EXPECT_EQ(sealbox::Open(row, kAppText, home.folder()), "") << row;

  // Every single-character change and every truncation.
  for (size_t i = 4; i < sealed.size(); ++i) {
    for (char c : {'A', 'B', '+', '/', '='}) {
      if (sealed[i] == c) continue;
      std::string damaged = sealed;
      damaged[i] = c;
      ASSERT_EQ(sealbox::Open(damaged, kAppText, home.folder()), "") << damaged;
    }
    ASSERT_EQ(sealbox::Open(sealed.substr(0, i), kAppText, home.folder()), "");
  }
  EXPECT_EQ(sealbox::Open(sealed, kAppText, home.folder()), "secret");
}

TEST(Sealbox, NoCrashOnArbitraryBytes) {
  KeyHome home;
  sealbox::Seal("make the key", kAppText, home.folder());
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 2000; ++round) {
    std::string junk = (round % 2) ? "SB1:" : "";
    const size_t len = next() % 200;
    for (size_t i = 0; i < len; ++i) junk += static_cast<char>(next() >> 16);
    ASSERT_EQ(sealbox::Open(junk, kAppText, home.folder()), "");
  }
}

TEST(Sealbox, AnotherKeyOpensNothing) {
  KeyHome a, b;
  const std::string sealed = sealbox::Seal("secret", kAppText, a.folder());
  sealbox::Seal("b has a key of its own", kAppText, b.folder());
  EXPECT_EQ(sealbox::Open(sealed, kAppText, b.folder()), "");
  EXPECT_EQ(sealbox::Open(sealed, kAppText, a.folder()), "secret");
}

TEST(Sealbox, DecryptNeverMakesAKey) {
  KeyHome a, b;
  const std::string sealed = sealbox::Seal("secret", kAppText, a.folder());
  EXPECT_EQ(sealbox::Open(sealed, kAppText, b.folder()), "");
  EXPECT_EQ(sealbox::Open("", kAppText, b.folder()), "");
  EXPECT_FALSE(fs::exists(b.folder()));
}

TEST(Sealbox, KeyIsMadeOnceWithPrivateModesAndStaysOutOfTheHive) {
  testsupport::TempPrefix prefix;
  KeyHome home;
  ASSERT_TRUE(testsupport::RegisterServer("libsealbox.so"));
  auto box = automation::CreateObject("Sealbox.Encrypt");
  const std::string sealed = box->Call("Encrypt", {"secret", kAppText}).ToText();
  hive::Hive::Default().SetValue("HKLM\\Software\\Quillpost3", "POP3ServerPassword",
                                 hive::Value::String(sealed));

  EXPECT_EQ(ModeOf(home.folder()), 0700u);
  EXPECT_EQ(ModeOf(home.keyFile()), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(home.keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Only the key itself: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.folder()), fs::directory_iterator()), 1);
  const std::string key = testsupport::ReadFile(home.keyFile());
  ASSERT_EQ(key.size(), 32u);

  // Later calls use the same key rather than making a new one.
  box->Call("Encrypt", {"again", kAppText});
  EXPECT_EQ(testsupport::ReadFile(home.keyFile()), key);

  const std::string hiveBytes = testsupport::ReadFile(hive::Hive::Default().file());
  EXPECT_EQ(hiveBytes.find(key), std::string::npos);
  EXPECT_EQ(sealed.find(key), std::string::npos);
}

TEST(Sealbox, FirstEncryptsRacingFromManyProcessesAgreeOnOneKey) {
  KeyHome home;
  constexpr int kProcesses = 8;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::string line;
      try {
        line = sealbox::Seal("racer" + std::to_string(i), kAppText, home.folder());
      } catch (const std::exception& e) {
        line = std::string("ERROR ") + e.what();
      }
      line += "\n";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
  }
  ::close(fds[1]);
  std::string all = testsupport::ReadAllAndClose(fds[0]);
  for (int i = 0; i < kProcesses; ++i) ::wait(nullptr);

  std::vector<std::string> opened;
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    opened.push_back(sealbox::Open(all.substr(start, end - start), kAppText, home.folder()));
  ASSERT_EQ(opened.size(), static_cast<size_t>(kProcesses)) << all;
  std::sort(opened.begin(), opened.end());
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(opened[i], "racer" + std::to_string(i)) << all;
}

// A key folder or file that is not the account's own and closed to others is
// never used: Encrypt refuses with the path in its message, Decrypt opens
// nothing.
TEST(Sealbox, RefusesKeysThatOthersCouldReadOrPlant) {
  struct Row {
    const char* what;
    std::function<void(const KeyHome&)> spoil;
    bool needsRoot;
  };
  const std::vector<Row> rows = {
      {"key file readable by the group",
       [](const KeyHome& h) { fs::permissions(h.keyFile(), fs::perms(0640)); }, false},
      {"key file readable by everyone",
       [](const KeyHome& h) { fs::permissions(h.keyFile(), fs::perms(0644)); }, false},
      {"key folder open to others",
       [](const KeyHome& h) { fs::permissions(h.folder(), fs::perms(0755)); }, false},
      {"key file is a symbolic link",
       [](const KeyHome& h) {
         fs::rename(h.keyFile(), h.folder() / "real");
         fs::create_symlink(h.folder() / "real", h.keyFile());
       },
       false},
      {"key file is a folder",
       [](const KeyHome& h) {
         fs::remove(h.keyFile());
         fs::create_directory(h.keyFile());
       },
       false},
      {"key file cut short", [](const KeyHome& h) { fs::resize_file(h.keyFile(), 31); }, false},
      {"key file owned by another account",
       [](const KeyHome& h) { ASSERT_EQ(::chown(h.keyFile().c_str(), 65534, 65534), 0); }, true},
      {"key folder owned by another account",
       [](const KeyHome& h) { ASSERT_EQ(::chown(h.folder().c_str(), 65534, 65534), 0); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && ::geteuid() != 0) continue;
    KeyHome home;
    const std::string sealed = sealbox::Seal("secret", kAppText, home.folder());
    row.spoil(home);
    EXPECT_EQ(sealbox::Open(sealed, kAppText, home.folder()), "");
    try {
      sealbox::Seal("secret", kAppText, home.folder());
      ADD_FAILURE() << "sealed with a refused key";
    } catch (const sealbox::KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(home.folder().string()), std::string::npos) << e.what();
    }
  }
}

TEST(Sealbox, KeyFolderFollowsXdgDataHomeElseTheAccountsOwnHome) {
  KeyHome home;
  EXPECT_EQ(sealbox::KeyFolder(), home.folder());
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say; $HOME is not
  // asked, the account's entry is.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", "/somewhere/else", 1);
  const fs::path folder = sealbox::KeyFolder();
  if (oldHome)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(folder, fs::path(pw->pw_dir) / ".local/share/sealbox");
}

// A second account on this machine, made for the test and removed after.
class SecondAccount {
 public:
  SecondAccount() : home_("qp-seal-home") {
    name_ = "qpseal" + std::to_string(::getpid());
    const std::string cmd = "useradd --system --no-create-home --home-dir '" +
                            home_.path().string() + "' --shell /usr/sbin/nologin " + name_ +
                            " 2>&1";
    auto r = testsupport::RunCommand(cmd);
    if (r.status != 0) {
      error_ = "useradd failed: " + r.out;
      return;
    }
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
      error_ = "the new account is not known";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    if (::chown(home_.path().c_str(), uid_, gid_) != 0) error_ = "cannot hand over its home";
  }
  ~SecondAccount() {
    if (uid_ != 0) testsupport::RunCommand("userdel " + name_ + " 2>&1");
  }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  testsupport::TempDir home_;
  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs `body` in a child process that has become `account`; gives what it
// wrote.
std::string RunAs(const SecondAccount& account, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid()) != 0 ||
        ::setuid(account.uid()) != 0 || ::geteuid() != account.uid())
      out = "cannot become the second account";
    else
      out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string all = testsupport::ReadAllAndClose(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) all += " (the child crashed)";
  return all;
}

TEST(SealboxAccounts, ASecondAccountCannotDecryptButHasItsOwnKey) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making a second user account needs root; run the tests as root to cover it";
  if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd is not installed";
  SecondAccount second;
  ASSERT_EQ(second.error(), "");

  KeyHome home;  // the first account's key
  // The server itself, loaded before the switch, so the child runs exactly
  // the code that start-up creates by ProgID.
  void* lib = ::dlopen((testsupport::LibDir() / "libsealbox.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto get = reinterpret_cast<int (*)(const char*, const char*, void**)>(
      ::dlsym(lib, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  void* raw = nullptr;
  ASSERT_EQ(get(sealbox::kClassId, "IClassFactory", &raw), 0);
  std::unique_ptr<automation::ClassFactory> factory(static_cast<automation::ClassFactory*>(raw));
  auto box = factory->CreateInstance();
  const std::string sealed = box->Call("Encrypt", {"secret", kAppText}).ToText();
  ASSERT_EQ(box->Call("Decrypt", {sealed, kAppText}).ToText(), "secret");

  auto decryptAndOwnRoundTrip = [&]() -> std::string {
    try {
      std::string theirs = box->Call("Decrypt", {sealed, kAppText}).ToText();
      std::string own = box->Call("Encrypt", {"own", kAppText}).ToText();
      return "[" + theirs + "][" + box->Call("Decrypt", {own, kAppText}).ToText() + "]";
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  // With its own data folder: no key of the first account to be found, and
  // a key of its own that works for it.
  std::string out = RunAs(second, [&] {
    unsetenv("XDG_DATA_HOME");
    return decryptAndOwnRoundTrip();
  });
  EXPECT_EQ(out, "[][own]");

  // Run with the first account's environment still pointing at its key:
  // the key is not this account's, so nothing opens.
  out = RunAs(second, [&] {
    return "[" + box->Call("Decrypt", {sealed, kAppText}).ToText() + "]";
  });
  EXPECT_EQ(out, "[]");
}

}  // namespace
