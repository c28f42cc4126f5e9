#include "seal.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sealbox {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kB64 = sodium_base64_VARIANT_ORIGINAL;

// The key lives on the stack only as long as one call and is wiped after.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// A buffer that is wiped before it is given back, for plain texts.
struct WipedBuffer {
  std::vector<unsigned char> bytes;
  // Never empty, so that the library always gets a buffer to write to.
  explicit WipedBuffer(size_t n) : bytes(n == 0 ? 1 : n) {}
  ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string Why(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

void InitSodium() {
  if (sodium_init() < 0) throw KeyError("the encryption library could not start");
}

// The key's binding to this format: a later format gets another mark and so
// can never be taken for this one.
std::string AssociatedData(std::string_view appText) {
  std::string ad(kMark);
  ad.append(appText);
  return ad;
}

// Missing parents of the key folder are made closed to others, as a data
// folder of one account should be.
void MakeParents(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder.parent_path()) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw KeyError(Why("cannot create the folder", partial, errno));
  }
}

// Opens the key folder and checks that it is the account's own and closed to
// others; a folder anyone else can write would let them take the key away or
// swap the folder under us. -1 when it is missing and `create` is false.
int OpenFolder(const fs::path& folder, bool create) {
  if (folder.empty() || folder.is_relative())
    throw KeyError("the key folder must be an absolute path");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!create) return -1;
    MakeParents(folder);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw KeyError(Why("cannot create the key folder", folder, errno));
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw KeyError(Why("cannot open the key folder", folder, errno));
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw KeyError(Why("cannot inspect the key folder", folder, errno));
  if (st.st_uid != ::geteuid())
    throw KeyError("the key folder " + folder.string() + " belongs to another account");
  if ((st.st_mode & 077) != 0)
    throw KeyError("the key folder " + folder.string() +
                   " is open to other accounts; it must have mode 0700");
  return guard.release();
}

// Reads the key; false when there is none. A key file that is not a plain
// file of this account, readable by it alone, with exactly one key in it, is
// refused rather than used.
bool ReadKey(int dir, const fs::path& folder, Key& key) {
  const fs::path file = folder / kKeyFileName;
  // O_NONBLOCK: a FIFO planted under the name must not hang the program.
  int fd = ::openat(dir, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw KeyError(Why("cannot open the key file", file, errno));
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw KeyError(Why("cannot inspect the key file", file, errno));
  if (!S_ISREG(st.st_mode)) throw KeyError("the key file " + file.string() + " is not a file");
  if (st.st_uid != ::geteuid())
    throw KeyError("the key file " + file.string() + " belongs to another account");
  if ((st.st_mode & 0177) != 0)
    throw KeyError("the key file " + file.string() +
                   " is open to other accounts; it must have mode 0600");
  if (st.st_size != static_cast<off_t>(kKeyBytes))
    throw KeyError("the key file " + file.string() + " is damaged");
  size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw KeyError(Why("cannot read the key file", file, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return true;
}

// Makes the key: written whole to a private temporary file, flushed, then
// linked in under its name, which never replaces a key already there. When
// two programs make the first key at once, the one that links first wins and
// the other reads that key, so both seal with the same one.
void CreateKey(int dir, const fs::path& folder, Key& key) {
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::array<char, 2 * 8 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), tag.data(), tag.size());
  const std::string temp = std::string(".key-") + hex.data();
  const fs::path tempPath = folder / temp;

  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  {
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw KeyError(Why("cannot create the key file", tempPath, errno));
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    size_t put = 0;
    while (ok && put < kKeyBytes) {
      ssize_t n = ::write(fd.get(), fresh.bytes.data() + put, kKeyBytes - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      put += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    if (!ok) {
      int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      throw KeyError(Why("cannot write the key file", tempPath, err));
    }
  }
  int linked = ::linkat(dir, temp.c_str(), dir, kKeyFileName, 0);
  if (linked != 0 && errno != EEXIST) {
    // File systems without hard links still offer a rename that never
    // replaces.
    linked = ::renameat2(dir, temp.c_str(), dir, kKeyFileName, RENAME_NOREPLACE);
  }
  int err = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  if (linked != 0 && err != EEXIST)
    throw KeyError(Why("cannot store the key file", folder / kKeyFileName, err));
  ::fsync(dir);
  if (linked != 0) {  // someone else made the key first
    if (!ReadKey(dir, folder, key))
      throw KeyError("the key file " + (folder / kKeyFileName).string() + " vanished");
    return;
  }
  key.bytes = fresh.bytes;
}

}  // namespace

fs::path KeyFolder() {
  // XDG_DATA_HOME counts only as an absolute path, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return fs::path(xdg) / "sealbox";
  // The home of the account itself, not $HOME: a program run for another
  // account with the caller's environment must still find its own key.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    throw KeyError("this account has no home folder to keep its key in");
  return fs::path(found->pw_dir) / ".local" / "share" / "sealbox";
}

std::string Seal(std::string_view text, std::string_view appText, const fs::path& folder) {
  InitSodium();
  Fd dir(OpenFolder(folder, true));
  Key key;
  if (!ReadKey(dir.get(), folder, key)) CreateKey(dir.get(), folder, key);

  const std::string ad = AssociatedData(appText);
  std::vector<unsigned char> box(kNonceBytes + text.size() + kTagBytes);
  randombytes_buf(box.data(), kNonceBytes);
  unsigned long long cipherLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      box.data() + kNonceBytes, &cipherLen, reinterpret_cast<const unsigned char*>(text.data()),
      text.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      box.data(), key.bytes.data());

  const size_t b64Len = sodium_base64_ENCODED_LEN(box.size(), kB64);
  std::string out(kMark);
  std::string b64(b64Len, '\0');
  sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), kB64);
  b64.resize(std::strlen(b64.c_str()));
  out += b64;
  return out;
}

std::string Open(std::string_view sealed, std::string_view appText, const fs::path& folder) {
  try {
    if (sealed.size() < kMark.size() || sealed.substr(0, kMark.size()) != kMark) return {};
    const std::string_view b64 = sealed.substr(kMark.size());
    InitSodium();

    std::vector<unsigned char> box(b64.size() / 4 * 3 + 3);
    size_t boxLen = 0;
    const char* end = nullptr;
    if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &boxLen, &end,
                          kB64) != 0 ||
        end != b64.data() + b64.size())
      return {};
    if (boxLen < kNonceBytes + kTagBytes) return {};

    // Opening never makes a key: with none there is nothing it could open.
    int fd = OpenFolder(folder, false);
    if (fd < 0) return {};
    Fd dir(fd);
    Key key;
    if (!ReadKey(dir.get(), folder, key)) return {};

    const std::string ad = AssociatedData(appText);
    WipedBuffer plain(boxLen - kNonceBytes - kTagBytes);
    unsigned long long plainLen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.bytes.data(), &plainLen, nullptr, box.data() + kNonceBytes, boxLen - kNonceBytes,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), box.data(),
            key.bytes.data()) != 0)
      return {};
    return std::string(reinterpret_cast<const char*>(plain.bytes.data()), plainLen);
  } catch (const std::exception&) {
    // A key that is refused opens nothing; the caller sees the same empty
    // text as for any other text it cannot open.
    return {};
  }
}

}  // namespace sealbox
