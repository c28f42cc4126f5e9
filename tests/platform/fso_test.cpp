#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts.h"
#include "automation/create.h"
#include "filesystem/fso.h"
#include "testsupport/prefix.h"

using automation::Variant;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(FileSystemObject, ExistsMoveDelete) {
  testsupport::TempDir dir;
  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  WriteFile(dir / "a.jpg", "jpeg");
  EXPECT_TRUE(fso->Call("FileExists", {Variant((dir / "a.jpg").string())}).ToBool());
  EXPECT_FALSE(fso->Call("FileExists", {Variant(dir.path().string())}).ToBool());
  EXPECT_TRUE(fso->Call("FolderExists", {Variant(dir.path().string())}).ToBool());
  EXPECT_FALSE(fso->Call("FolderExists", {Variant("")}).ToBool());

  fso->Call("MoveFile", {Variant((dir / "a.jpg").string()), Variant((dir / "40.a.jpg").string())});
  EXPECT_EQ(ReadFile(dir / "40.a.jpg"), "jpeg");
  // A move never replaces an existing file.
  WriteFile(dir / "b.jpg", "other");
  EXPECT_THROW(fso->Call("MoveFile",
                         {Variant((dir / "b.jpg").string()), Variant((dir / "40.a.jpg").string())}),
               automation::Error);
  EXPECT_EQ(ReadFile(dir / "40.a.jpg"), "jpeg");
  EXPECT_EQ(ReadFile(dir / "b.jpg"), "other");

  fso->Call("DeleteFile", {Variant((dir / "b.jpg").string()), Variant(true)});
  EXPECT_FALSE(std::filesystem::exists(dir / "b.jpg"));
  EXPECT_THROW(fso->Call("DeleteFile", {Variant((dir / "b.jpg").string())}), automation::Error);
}

TEST(FileSystemObject, TextFilesPassBytesThrough) {
  testsupport::TempDir dir;
  auto fso = automation::CreateObject("Scripting.FileSystemObject");
  const std::string sjis = "\x82\xa0\x87\x40";  // あ① in code page 932
  auto out = fso->Call("CreateTextFile", {Variant((dir / "t.xml").string())}).AsObject();
  out->Call("Write", {Variant(sjis)});
  out->Call("Close");
  auto in = fso->Call("OpenTextFile", {Variant((dir / "t.xml").string())}).AsObject();
  EXPECT_EQ(in->Call("ReadAll").ToText(), sjis);
  in->Call("Close");
}

TEST(FileSystemObject, AClosingInTheBackgroundClosesTheFile) {
  testsupport::TempDir dir;
  const auto file = dir / "old.xml";
  testsupport::WriteFile(file, std::string(1 << 20, 'x'));
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::filesystem::remove(file);
  filesystem::CloseInBackground(fd);
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed) ::usleep(10000);
  }
  EXPECT_TRUE(closed);
}

TEST(FileSystemObject, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  WriteFile(dir / "feed.xml", "old");
  filesystem::WriteFileAtomically(dir / "feed.xml", "new text");
  EXPECT_EQ(ReadFile(dir / "feed.xml"), "new text");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
  EXPECT_THROW(filesystem::WriteFileAtomically(dir / "missing" / "x", "y"), automation::Error);
}

TEST(FileSystemObject, AtomicWriteClearsWhatADeadWriterLeftButNotALiveOne) {
  testsupport::TempDir dir;
  // pid 2^22+1 is above the kernel's largest pid, so no process has it.
  WriteFile(dir / ".feed.xml.tmp.4194305.0.1", "half");
  const std::string live = ".feed.xml.tmp." + std::to_string(getppid()) + ".0.1";
  WriteFile(dir / live, "in progress");
  WriteFile(dir / ".other.xml.tmp.4194305.0.1", "not ours");
  filesystem::WriteFileAtomically(dir / "feed.xml", "new");
  EXPECT_FALSE(std::filesystem::exists(dir / ".feed.xml.tmp.4194305.0.1"));
  EXPECT_TRUE(std::filesystem::exists(dir / live));
  EXPECT_TRUE(std::filesystem::exists(dir / ".other.xml.tmp.4194305.0.1"));
  EXPECT_EQ(ReadFile(dir / "feed.xml"), "new");
}

// The kernel copy gives the bytes a read and a write would: from the same
// file system (copy_file_range) and from another one (tmpfs, where it falls
// back to reading and writing), at offsets on the page grid and off it,
// behind bytes written before. A source that ends before the range raises
// and leaves the old file. The duplicate names the file put in place.
TEST(FileSystemObject, AWriterCopiesFromAnOpenFileByTheKernelAndNamesWhatItPutInPlace) {
  testsupport::TempDir dir;
  std::string bytes(3 * 4096 * 64 + 123, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::vector<std::filesystem::path> sources = {dir / "source"};
  if (std::filesystem::is_directory("/dev/shm"))
    sources.push_back("/dev/shm/qp-fso-test-" + std::to_string(::getpid()));
  const struct {
    const char* why;
    std::string before;
    uint64_t offset, length;
  } rows[] = {
      {"all of it", "", 0, bytes.size()},
      {"whole pages from the start", "", 0, 4096 * 64},
      {"off the grid behind a head", "head", 1000, bytes.size() - 5000},
      {"nothing", "x", 17, 0},
  };
  for (const auto& source : sources)
    for (const auto& row : rows) {
      SCOPED_TRACE(source.string() + ": " + row.why);
      WriteFile(source, bytes);
      WriteFile(dir / "diary.xml", "old");
      const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(from, 0);
      int named = -1;
      {
        filesystem::AtomicFileWriter out(dir / "diary.xml");
        out.Write(row.before);
        out.CopyFrom(from, row.offset, row.length);
        out.Write("tail");
        named = out.Duplicate();
        out.Commit();
      }
      EXPECT_EQ(ReadFile(dir / "diary.xml"),
                row.before + bytes.substr(row.offset, row.length) + "tail");
      struct stat a {
      }, b{};
      ASSERT_EQ(::fstat(named, &a), 0);
      ASSERT_EQ(::stat((dir / "diary.xml").c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
      ::close(named);
      // Past the source's end: nothing replaced, nothing left.
      {
        filesystem::AtomicFileWriter out(dir / "diary.xml");
        EXPECT_THROW(out.CopyFrom(from, bytes.size() - 10, 20), automation::Error);
      }
      EXPECT_EQ(ReadFile(dir / "diary.xml"),
                row.before + bytes.substr(row.offset, row.length) + "tail");
      int temporaries = 0;
      for (auto& e : std::filesystem::directory_iterator(dir.path()))
        temporaries += e.path().filename().string().starts_with(".");
      EXPECT_EQ(temporaries, 0);
      ::close(from);
    }
  std::filesystem::remove(sources.back());
}

namespace {

namespace fs = std::filesystem;

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Files whose name marks a writer's temporary file, in any of the folders.
int Temporaries(const std::vector<fs::path>& folders) {
  int n = 0;
  for (const auto& f : folders)
    for (auto& e : fs::directory_iterator(f))
      if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
  return n;
}

}  // namespace

// A path that is a link (or a chain of links, relative or absolute, dangling
// or not) gets its final file replaced; every link stays as it was.
TEST(FileSystemObject, AtomicWriteReplacesTheFileALinkNamesAndKeepsTheLink) {
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    std::string written;                                     // the path given
    std::string final;                                       // the file that gets the bytes
  } rows[] = {
      {"a plain file", {}, "real/d.xml", "real/d.xml"},
      {"an absolute link", {{"pub/d.xml", "@real/d.xml"}}, "pub/d.xml", "real/d.xml"},
      {"a relative link into another folder",
       {{"pub/d.xml", "../real/d.xml"}},
       "pub/d.xml",
       "real/d.xml"},
      {"a chain of two links",
       {{"pub/d.xml", "e.xml"}, {"pub/e.xml", "../real/d.xml"}},
       "pub/d.xml",
       "real/d.xml"},
      {"a link to a file not made yet",
       {{"pub/d.xml", "../real/new.xml"}},
       "pub/d.xml",
       "real/new.xml"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    testsupport::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "pub");
    WriteFile(dir / "real/d.xml", "old");
    for (const auto& [link, to] : r.links)
      fs::create_symlink(to[0] == '@' ? (dir / to.substr(1)).string() : to, dir / link);
    filesystem::WriteFileAtomically(dir / r.written, "new");
    EXPECT_EQ(ReadFile(dir / r.final), "new");
    EXPECT_FALSE(fs::is_symlink(dir / r.final));
    for (const auto& [link, to] : r.links) {
      EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
      EXPECT_EQ(fs::read_symlink(dir / link).string(),
                to[0] == '@' ? (dir / to.substr(1)).string() : to);
    }
    EXPECT_EQ(Temporaries({dir / "real", dir / "pub"}), 0);
  }
  // A loop of links names no file: refused, and nothing is made.
  testsupport::TempDir dir;
  fs::create_symlink("b.xml", dir / "a.xml");
  fs::create_symlink("a.xml", dir / "b.xml");
  EXPECT_THROW(filesystem::WriteFileAtomically(dir / "a.xml", "new"), automation::Error);
  EXPECT_TRUE(fs::is_symlink(dir / "a.xml"));
  EXPECT_TRUE(fs::is_symlink(dir / "b.xml"));
  EXPECT_EQ(Temporaries({dir.path()}), 0);
}

// The new file has the old one's owner, group and mode, so that a diary the
// web server's account reads through its group stays readable to it.
TEST(FileSystemObject, AtomicWriteKeepsOwnerGroupAndMode) {
  const auto group = platformtest::SecondGroup();
  if (!group) GTEST_SKIP() << "this account belongs to no second group to give a file";
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? platformtest::kOtherAccount : ::geteuid();
  for (mode_t mode : {0600, 0640, 0664, 0444}) {
    SCOPED_TRACE(mode);
    testsupport::TempDir dir;
    WriteFile(dir / "d.xml", "old");
    ASSERT_EQ(::chown((dir / "d.xml").c_str(), owner, *group), 0);
    ASSERT_EQ(::chmod((dir / "d.xml").c_str(), mode), 0);
    fs::create_symlink(dir / "d.xml", dir / "link.xml");
    filesystem::WriteFileAtomically(dir / "link.xml", "new");
    const auto st = StatOf(dir / "d.xml");
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, *group);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadFile(dir / "d.xml"), "new");
  }
  // A new file gets 0644 less the umask.
  testsupport::TempDir dir;
  const mode_t old = ::umask(027);
  filesystem::WriteFileAtomically(dir / "fresh.xml", "new");
  ::umask(old);
  EXPECT_EQ(StatOf(dir / "fresh.xml").st_mode & 07777, 0640u);
}

// An ordinary account keeps what it may set: a group it belongs to, and the
// mode. A file of another owner in its folder it may still replace, and the
// file is then its own.
TEST(FileSystemObject, AnOrdinaryAccountKeepsWhatItMaySet) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's files needs root";
  const auto group = platformtest::SecondGroup();
  ASSERT_TRUE(group);
  const uid_t other = platformtest::kOtherAccount;
  testsupport::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), other, other), 0);
  WriteFile(dir / "grouped.xml", "old");
  ASSERT_EQ(::chown((dir / "grouped.xml").c_str(), other, *group), 0);
  ASSERT_EQ(::chmod((dir / "grouped.xml").c_str(), 0640), 0);
  WriteFile(dir / "roots.xml", "old");
  ASSERT_EQ(::chmod((dir / "roots.xml").c_str(), 0604), 0);
  auto out = platformtest::RunAs(other, other, {*group}, [&] {
    try {
      filesystem::WriteFileAtomically(dir / "grouped.xml", "new");
      filesystem::WriteFileAtomically(dir / "roots.xml", "new");
      return std::string("written");
    } catch (const automation::Error& e) {
      return e.description();
    }
  });
  ASSERT_EQ(out, "written");
  auto st = StatOf(dir / "grouped.xml");
  EXPECT_EQ(st.st_uid, other);
  EXPECT_EQ(st.st_gid, *group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  st = StatOf(dir / "roots.xml");
  EXPECT_EQ(st.st_uid, other);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadFile(dir / "roots.xml"), "new");
}
