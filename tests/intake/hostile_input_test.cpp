// The pass on hostile mail and on the mistakes people make with its
// folders, through the real pass code, the registered components, a real
// hive and real folders: one table per fault, one row per case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "accounts.h"
#include "attachment.h"
#include "automation/create.h"
#include "failed_folder.h"
#include "intake_fixture.h"
#include "mail_folder.h"
#include "pictures/pictures.h"
#include "report.h"
#include "settings/settings.h"
#include "state_files.h"
#include "testsupport/net.h"
#include "testsupport/prefix.h"

namespace intake_test {
namespace {

using automation::Variant;
namespace box = settings::box;

// The real mail component, tripping over one mail with an error of its own
// making: a string cut wrong on a short mail, or the machine out of memory;
// or giving for it an answer that is neither a list nor a text.
class TrippingComponent : public automation::Dispatch {
 public:
  // An empty answer, the default, means that the trip is expected to throw. If the trip returned
  // with no answer set, the call would go on to the real component as for the other mails. The
  // name is matched against the file name alone, so a batch must not hold two mails with the same
  // name in different folders.
  TrippingComponent(std::string trippedBy, std::function<void()> trip,
                    std::optional<Variant> answer = {})
      : trippedBy_(std::move(trippedBy)), trip_(std::move(trip)), answer_(std::move(answer)) {
    // Both ways of reading a mail trip, so the fault strikes whether the pass starts with the
    // header or with the whole mail.
    for (std::string member : {"ReadMail", "ReadHeader"}) {
      // The member name is captured by value because the loop variable is gone when the call
      // comes. The object itself is captured by pointer, so it must outlive the pass it is handed
      // to.
      Method(member, [this, member](const Args& a) -> Variant {
        if (fs::path(a.Text(0)).filename() == trippedBy_) {
          // Most rows throw here, which ends the call before anything is unpacked for this mail.
          // Only a row with an empty trip reaches the forged answer below.
          trip_();
          if (answer_) return *answer_;
        }
        // The arguments are copied one by one because the call on the real component takes them as
        // a vector. Every mail but the chosen one is therefore read as in a real pass.
        std::vector<Variant> args;
        for (size_t i = 0; i < a.size(); ++i) args.push_back(a[i]);
        return automation::CreateObject("basp21")->Call(member, std::move(args));
      });
    }
  }
  std::string TypeName() const override { return "TrippingComponent"; }

 private:
  std::string trippedBy_;
  std::function<void()> trip_;
  std::optional<Variant> answer_;
};

// Adds three helpers to the shared site: a file that must stay untouched, a mail that counts as
// the receiver's own, and a pass whose error lines can be searched. Nearly all the tests then
// follow one pattern: prepare folders and mails, run a pass, and look at what is left in the mail
// folder, failed/, the unpacking folder, the published folder and the diary.
class HostileInputTest : public Site {
 protected:
  // A private file of the account, outside every folder of the pass.
  fs::path Decoy() {
    // The climbing path in the first test spells this same file as the unpacking folder, then
    // "..", then private/secret.txt. The relative place matters: were the decoy moved, that case
    // would name a missing file and prove less.
    const fs::path decoy = root_ / "private" / "secret.txt";
    fs::create_directories(decoy.parent_path());
    testsupport::WriteFile(decoy, "the account's secret");
    return decoy;
  }
  // A mail file the receiver saved and recorded, waiting for a pass.
  std::string Waiting(const std::string& name, const std::string& bytes) {
    // Writing the file is not enough. A mail in the folder that was not recorded is left alone by
    // the pass, even when its name has the receiver's form, so without the record below these
    // mails would just stay where they are.
    const std::string path = PutMail(name, bytes);
    intake::RecordReceived({path});
    return path;
  }
  // CheckMail with no server to reach (the host is empty), its standard
  // error captured.
  std::string PassWithoutServer() {
    // googletest allows one capture of standard error at a time, so a test must not have its own
    // capture open when it calls this helper.
    testing::internal::CaptureStderr();
    program_->CheckMail();
    return testing::internal::GetCapturedStderr();
  }
};

// The forging component hands the pass a file item with a path of the test's choosing. One bad
// item must fail the whole mail: the real attachment is not published, no entry is written, and
// the mail is kept byte for byte in failed/ beside its reason.
TEST_F(HostileInputTest, AFileItemOutsideTheUnpackingFolderFailsTheMailAndMovesNothing) {
  const fs::path decoy = Decoy();
  const fs::path other = root_ / "elsewhere";
  fs::create_directories(other);
  const struct {
    const char* what;
    // Called inside the loop, just before the pass, so what a case plants is still there for the
    // cases after it. The folder therefore fills up: link.jpg from the symlink case is present
    // while the pipe case runs.
    std::function<std::string()> place;  // pre-places what it needs; gives the forged path
  } cases[] = {
      {"a file outside every folder", [&] { return decoy.string(); }},
      {"the hive", [&] { return (prefix_.path() / "hive.sqlite").string(); }},
      {"a path that climbs out",
       [&] { return (attachTemp_ / ".." / "private" / "secret.txt").string(); }},
      {"a symlink in the folder",
       [&] {
         fs::create_symlink(decoy, attachTemp_ / "link.jpg");
         return (attachTemp_ / "link.jpg").string();
       }},
      {"a hard link in the folder",
       [&] {
         // A hard link is a regular file by type and its path really lies in the folder, so
         // neither a look at the path nor a test for symlinks tells it from an unpacked file. Both
         // names share one inode with the decoy, so a change made through the link would show in
         // the decoy.
         fs::create_hard_link(decoy, attachTemp_ / "hard.jpg");
         return (attachTemp_ / "hard.jpg").string();
       }},
      {"a folder in the folder",
       [&] {
         fs::create_directory(attachTemp_ / "sub.jpg");
         return (attachTemp_ / "sub.jpg").string();
       }},
      {"a pipe in the folder",
       [&] {
         // Opening a pipe for reading normally blocks until a writer comes, so code that opened
         // this item before looking at its type would hang the test instead of failing it.
         EXPECT_EQ(::mkfifo((attachTemp_ / "pipe.jpg").c_str(), 0600), 0);
         return (attachTemp_ / "pipe.jpg").string();
       }},
      {"a file in another folder",
       [&] {
         testsupport::WriteFile(other / "x.jpg", "elsewhere");
         return (other / "x.jpg").string();
       }},
  };
  StartProgram();
  int n = 0;
  for (const auto& c : cases) {
    const std::string forged = c.place();
    // Taken after the planting, so the list holds the planted item and those of earlier cases.
    // Comparing with it later shows two things at once: the planted items were not removed, and
    // nothing the mail unpacked was left behind.
    const std::vector<std::string> before = FilesIn(attachTemp_);
    ForgingComponent component({"file:" + forged});
    auto library = automation::CreateObject("QuillpostDLL.ActiveX");
    const std::string name = std::to_string(++n) + ".eml";
    const std::string bytes = MakeMail({.subject = c.what, .attachments = {{"real.jpg", "R"}}});
    const std::string mail = PutMail(name, bytes);
    // The result is false because the only mail of the batch failed. A batch in which one mail
    // fails and others are recorded gives true, as the test with the tripping component shows.
    EXPECT_FALSE(program_->ImportMail(component, *library, Batch({mail}))) << c.what;

    EXPECT_EQ(testsupport::ReadFile(decoy), "the account's secret") << c.what;
    EXPECT_TRUE(FilesIn(attachDir_).empty()) << c.what << ": nothing is published";
    EXPECT_EQ(FilesIn(attachTemp_), before) << c.what << ": the mail's own file is given back";
    EXPECT_TRUE(ReadDiary(diary_).empty()) << c.what;
    EXPECT_EQ(testsupport::ReadFile(mailDir_ / "failed" / name), bytes) << c.what;
    // The reason must quote the whole forged path, so the person who opens failed/ can see which
    // item was refused, and must say that none of the attachments was published.
    const std::string reason =
        testsupport::ReadFile(mailDir_ / "failed" / (name + intake::kReasonSuffix));
    EXPECT_NE(reason.find("理由: 添付ファイル「" + forged + "」は"), std::string::npos)
        << c.what << ": " << reason;
    EXPECT_NE(reason.find("添付ファイルはどれも公開していません"), std::string::npos) << reason;
  }
  // The link itself must still be there, not only the file it points to. Reading the decoy would
  // not show that the link had been removed.
  EXPECT_TRUE(fs::is_symlink(attachTemp_ / "link.jpg"));
  EXPECT_EQ(testsupport::ReadFile(other / "x.jpg"), "elsewhere");
}

TEST_F(HostileInputTest, HostileFixtureMailsGiveEntriesThatPublishOnlyTheirOwnPictures) {
  const struct {
    const char* fixture;
    std::vector<std::string> published;  // the stored names after "<number>."
    const char* bodyHolds;
  } cases[] = {
      // Header fields named File and Body are no items: nothing they name
      // is published, and the body is the mail's own.
      {"header-named-items.eml", {}, "the real text"},
      {"forwarded-picture.eml", {"photo.jpg", "deeper.png"}, "my own words"},
      {"deep-body-200.eml", {}, "the text at depth 200"},
      {"indented-first-field.eml", {}, "the text of the indented"},
      {"line-without-colon.eml", {}, "the text after the damage"},
      {"no-blank-line.eml", {}, "the text begins at once"},
      {"mbox-separator.eml", {}, "the text below"},
      {"quoted-message-type.eml", {}, "is what"},
  };
  StartProgram();
  int n = 0;
  for (const auto& c : cases) {
    // Published files of the case before are cleared so that the names found belong to this mail
    // alone. The diary is not cleared and grows by one entry a case, which is why the last entry
    // is the one examined. Whole trees are removed since the folder of web sizes may be among
    // them.
    for (const auto& f : FilesIn(attachDir_)) fs::remove_all(attachDir_ / f);
    // Counting from 1000 keeps the last group at four digits: the first case is named
    // 20261220-094100-1001.eml.
    const std::string name = "20261220-094100-" + std::to_string(1000 + ++n) + ".eml";
    Waiting(name, testsupport::ReadFile(fs::path(QP_MAIL_FIXTURES) / c.fixture));
    const std::string err = PassWithoutServer();
    const Entry e = ReadDiary(diary_).back();
    EXPECT_NE(FieldText(e, "M_body").value_or("").find(c.bodyHolds), std::string::npos)
        << c.fixture << "\n"
        << err;
    // Only the part after the first dot is compared, because the number in front depends on how
    // many mails came before. A stored name 3.photo.jpg counts as photo.jpg.
    std::vector<std::string> published;
    // The folder of the web sizes is the pass's own, not a published name.
    for (const auto& f : FilesIn(attachDir_))
      if (f != pictures::kSizedFolder) published.push_back(f.substr(f.find('.') + 1));
    // Both lists are sorted because the folder listing need not follow the order of the table,
    // where photo.jpg stands before deeper.png.
    std::sort(published.begin(), published.end());
    std::vector<std::string> wanted = c.published;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(published, wanted) << c.fixture;
    EXPECT_FALSE(fs::exists(mailDir_ / name)) << c.fixture;
    // The folder failed/ must not even exist, so an empty one made along the way would also fail
    // the case.
    EXPECT_FALSE(fs::exists(mailDir_ / "failed")) << c.fixture << "\n" << err;
  }
  EXPECT_TRUE(FilesIn(attachTemp_).empty());
}

TEST_F(HostileInputTest, AMailPastALimitOfTheComponentFailsAloneWithTheLimitNamed) {
  StartProgram();
  // One field more than the 10000 the component accepts, before the mail's usual fields are
  // counted. The limit is passed with the smallest filler that does it, so a bound that is off by
  // a wide margin would show.
  std::vector<std::string> fields(10001, "X-Filler: x");
  const std::string huge = MakeMail({.subject = "too many fields", .extraHeaders = fields});
  // The oversized mail stands in the middle. The entry before it proves that its failure undoes
  // nothing, and the entry after it that the pass goes on.
  Waiting("20261220-094100-0001.eml", MakeMail({.subject = "before"}));
  Waiting("20261220-094100-0002.eml", huge);
  Waiting("20261220-094100-0003.eml", MakeMail({.subject = "after"}));
  const std::string err = PassWithoutServer();
  std::vector<std::string> subjects;
  for (const auto& e : ReadDiary(diary_))
    subjects.push_back(FieldText(e, "M_Subject").value_or(""));
  EXPECT_EQ(subjects, (std::vector<std::string>{"before", "after"})) << err;
  // The kept mail must equal the sent one byte for byte, so that moving it back later gives the
  // pass the same mail again.
  EXPECT_EQ(testsupport::ReadFile(mailDir_ / "failed" / "20261220-094100-0002.eml"), huge);
  const std::string reason = testsupport::ReadFile(
      mailDir_ / "failed" / ("20261220-094100-0002.eml" + std::string(intake::kReasonSuffix)));
  EXPECT_NE(reason.find("受け取れる上限 (ヘッダーの数 10000) を超えています"), std::string::npos)
      << "the limit is named: " << reason;
  EXPECT_NE(reason.find("has more than 10000 header fields"), std::string::npos) << reason;
}

// Mails past one of the component's limits, as a sender could make them.
struct PastALimit {
  const char* what;
  const char* named;  // what the reason must name, in the component's words
  const char* shown;  // and as the window names it
  // The sender goes into the From field exactly as given. That lets the same oversized shape come
  // from an allowed address, from a stranger, or from a text that holds no address at all.
  std::function<void(const fs::path&, const std::string& from)> write;
};

// The result ends with the blank line that closes the header, so a body or the first boundary can
// be appended directly. The boundary named in the content type has to match the one the caller
// then writes.
std::string HeaderFrom(const std::string& from, const std::string& contentType) {
  return "From: " + from +
         "\r\nSubject: past a limit\r\nDate: Fri, 10 Oct 2008 21:05:33 +0900\r\n" +
         "MIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n";
}

const PastALimit kPastALimit[] = {
    {"larger than the component reads", "100 MB", "メールの大きさ 100 MB",
     [](const fs::path& file, const std::string& from) {
       std::ofstream out(file, std::ios::binary);
       out << HeaderFrom(from, "text/plain; charset=us-ascii");
       const std::string line(998, 'x');
       // A line is 998 characters plus CRLF, 1000 bytes. The loop stops at 101 * 1048576 =
       // 105906176 bytes, which takes 105907 lines, so the mail is over 100 MB whether a megabyte
       // is counted as 1000000 or as 1048576 bytes. It is streamed to the file so that the test
       // never holds the whole mail in memory.
       for (size_t written = 0; written < (101u << 20); written += line.size() + 2)
         out << line << "\r\n";
     }},
    {"10,000 parts", "1000 parts", "パートの数 1000",
     [](const fs::path& file, const std::string& from) {
       std::string m = HeaderFrom(from, "multipart/mixed; boundary=\"p\"");
       // Each part has an empty header, shown by the blank line right after the boundary, and one
       // dot as its body. That makes ten times the allowed 1000 parts in a small mail, so the
       // limit on size cannot be what stops it.
       for (int i = 0; i < 10000; ++i) m += "--p\r\n\r\n.\r\n";
       testsupport::WriteFile(file, m + "--p--\r\n");
     }},
    {"1,000 deep", "deep", "パートの入れ子の深さ 500",
     [](const fs::path& file, const std::string& from) {
       std::string m = HeaderFrom(from, "multipart/mixed; boundary=\"b0\"");
       // Each round opens one part inside the multipart before it and declares the next boundary.
       // With i = 1 the part begins at --b0 and announces b1; after i = 999 there are 1000
       // multiparts inside one another, twice the allowed depth of 500.
       for (int i = 1; i < 1000; ++i)
         m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
              std::to_string(i) + "\"\r\n\r\n";
       m += "--b999\r\n\r\nthe text at the bottom\r\n";
       // The boundaries are closed from the innermost outwards, so the mail is well formed and its
       // depth is the one thing that can be held against it.
       for (int i = 999; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
       testsupport::WriteFile(file, m);
     }},
};

// The sender is read from the header alone: a stranger's mail is deleted
// whatever its size or shape, and only the writer's own is kept in failed/.
TEST_F(HostileInputTest, AStrangersMailPastALimitIsDeletedAndTheWritersIsKeptWithTheLimitNamed) {
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  int n = 0;
  for (const auto& c : kPastALimit) {
    // Every call moves the counter on, and the four names below are initialised from left to
    // right. The first case gets 1001 to 1004, and the ordinary mail sorts behind the three
    // oversized ones.
    auto name = [&] { return "20261220-094100-" + std::to_string(1000 + ++n) + ".eml"; };
    const std::string stranger = name(), nobody = name(), writer = name(), after = name();
    c.write(mailDir_ / stranger, "Stranger <stranger@example.net>");
    c.write(mailDir_ / nobody, "no address at all");
    c.write(mailDir_ / writer, "Writer <writer@example.com>");
    // These files were written straight into the mail folder, without the helper that also records
    // them. Unrecorded, they would be left alone as foreign files and the case would test nothing.
    for (const auto& f : {stranger, nobody, writer})
      intake::RecordReceived({(mailDir_ / f).string()});
    // An ordinary mail behind the three shows that they did not stop the pass. Its subject is the
    // name of the case, so the last diary entry can be tied to this round and not to an earlier
    // one.
    Waiting(after, MakeMail({.subject = c.what}));
    const std::string err = PassWithoutServer();

    // A rejected mail leaves no copy, not even in failed/. Only the line in the error output tells
    // that it came, so that line has to name the file.
    for (const auto& f : {stranger, nobody}) {
      EXPECT_FALSE(fs::exists(mailDir_ / f)) << c.what << ": " << f;
      EXPECT_FALSE(fs::exists(mailDir_ / "failed" / f)) << c.what << ": " << f;
      EXPECT_NE(err.find("rejected " + f), std::string::npos) << c.what << ": " << err;
    }
    EXPECT_NE(err.find("rejected " + stranger + " from stranger@example.net"), std::string::npos)
        << err;
    // Asserted, not just expected, because everything that follows reads the reason that belongs
    // to this file.
    ASSERT_TRUE(fs::exists(mailDir_ / "failed" / writer)) << c.what << ": " << err;
    const std::string reason =
        testsupport::ReadFile(mailDir_ / "failed" / (writer + intake::kReasonSuffix));
    EXPECT_NE(reason.find(c.named), std::string::npos) << c.what << ": " << reason;
    // Which limit, that the mail is kept, and that it must be sent anew.
    const std::string limit = std::string("受け取れる上限 (") + c.shown + ") を超えています";
    EXPECT_NE(reason.find(limit), std::string::npos) << c.what << ": " << reason;
    EXPECT_NE(reason.find("保管してあります"), std::string::npos) << reason;
    EXPECT_NE(reason.find("送り直してください"), std::string::npos) << reason;
    // The error output has to carry the same sentence about the limit as the reason file, so both
    // places tell the same story.
    EXPECT_NE(err.find("failed " + writer + ": このメールは" + limit), std::string::npos)
        << c.what << ": " << err;
    EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "M_Subject"), c.what) << err;
    EXPECT_FALSE(fs::exists(mailDir_ / after)) << c.what;
    EXPECT_TRUE(FilesIn(attachTemp_).empty()) << c.what;
    fs::remove_all(mailDir_ / "failed");
  }
}

// A header the component cannot read within its bound tells no sender: with
// an allow-list that is a stranger's mail, deleted, whatever From it holds
// further down.
TEST_F(HostileInputTest, AHeaderTooLongToReadWithAnAllowListIsAStrangersMail) {
  // The allow-list decides the outcome here. Without one, a mail with 10,001 header fields goes to
  // failed/, as an earlier test shows; with one, the same fault leaves no sender to compare, and
  // the mail is deleted as rejected.
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  const struct {
    const char* what;
    // In the first row one field of 2097152 characters comes before everything MakeMail writes, so
    // From lies behind it. In the second row no single field is long; their number alone passes
    // the limit.
    std::string bytes;
  } cases[] = {
      {"a header of 2 MB",
       "X-Long: " + std::string(2u << 20, 'x') + "\r\n" + MakeMail({.subject = "long header"})},
      {"10,001 header fields",
       MakeMail({.subject = "many fields",
                 .extraHeaders = std::vector<std::string>(10001, "X-Filler: x")})},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "20261220-094100-" + std::to_string(1000 + ++n) + ".eml";
    Waiting(name, c.bytes);
    const std::string err = PassWithoutServer();
    EXPECT_FALSE(fs::exists(mailDir_ / name)) << c.what;
    EXPECT_FALSE(fs::exists(mailDir_ / "failed")) << c.what;
    EXPECT_NE(err.find("rejected " + name), std::string::npos) << c.what << ": " << err;
    // The diary may not exist at all, since no mail was recorded, so its existence is tested
    // before it is read.
    EXPECT_FALSE(fs::exists(diary_) && !ReadDiary(diary_).empty()) << c.what;
  }
}

TEST_F(HostileInputTest, AnyErrorOfTheComponentFailsItsMailAloneAndTheMailsBehindItAreRecorded) {
  const struct {
    const char* what;
    // The first row needs no throw of its own: the string has nine characters, and substr with a
    // start of 200 throws std::out_of_range. Together the rows cover a standard logic error, a
    // standard runtime error and the automation layer's own error type.
    std::function<void()> trip;
    // Set only in the last row, whose trip does nothing. There the call succeeds but returns a
    // null, which must fail the mail just as an exception does.
    std::optional<Variant> answer;
  } cases[] = {
      {"out_of_range", [] { std::string("130 bytes").substr(200); }},
      {"runtime_error", [] { throw std::runtime_error("the component lost its way"); }},
      {"automation error",
       [] { throw automation::Error(automation::kUnexpected, "odd", "BASP21"); }},
      {"a null for an answer", [] {}, Variant(automation::Null{})},
  };
  StartProgram();
  int n = 0;
  // The diary is not emptied between the cases, so the expected size grows by two each time: 2, 4,
  // 6 and 8. The newest two entries are then found at entries - 2 and entries - 1.
  size_t entries = 0;
  for (const auto& c : cases) {
    const std::string base = std::to_string(++n);
    const std::string before = PutMail(base + "-1.eml", MakeMail({.subject = "before"}));
    const std::string tripBytes = MakeMail({.subject = "trips", .attachments = {{"t.jpg", "T"}}});
    const std::string trips = PutMail(base + "-2.eml", tripBytes);
    const std::string after =
        PutMail(base + "-3.eml", MakeMail({.subject = "after", .attachments = {{"a.jpg", "A"}}}));
    TrippingComponent component(base + "-2.eml", c.trip, c.answer);
    auto library = automation::CreateObject("QuillpostDLL.ActiveX");
    testing::internal::CaptureStderr();
    // Called directly because the tripping component has to be passed in, so the error output is
    // captured here by hand. The result is true although one of the three mails fails.
    EXPECT_TRUE(program_->ImportMail(component, *library, Batch({before, trips, after}))) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    entries += 2;
    const auto diary = ReadDiary(diary_);
    ASSERT_EQ(diary.size(), entries) << c.what << "\n" << err;
    EXPECT_EQ(FieldText(diary[entries - 2], "M_Subject"), "before") << c.what;
    EXPECT_EQ(FieldText(diary[entries - 1], "M_Subject"), "after") << c.what;
    EXPECT_FALSE(fs::exists(before)) << c.what;
    EXPECT_FALSE(fs::exists(after)) << c.what;
    // The mail is compared with the bytes it was sent with, because the reason invites the reader
    // to move it back for another try.
    EXPECT_EQ(testsupport::ReadFile(mailDir_ / "failed" / (base + "-2.eml")), tripBytes) << c.what;
    const std::string reason =
        testsupport::ReadFile(mailDir_ / "failed" / (base + "-2.eml" + intake::kReasonSuffix));
    EXPECT_NE(reason.find("理由: このメールを読み取る途中でエラーが起きました ("),
              std::string::npos)
        << c.what << ": " << reason;
    EXPECT_NE(reason.find("戻すと、次の回にもう一度記録を試みます"), std::string::npos) << reason;
    EXPECT_NE(err.find("failed " + base + "-2.eml"), std::string::npos) << c.what << ": " << err;
    EXPECT_TRUE(FilesIn(attachTemp_).empty()) << c.what;
  }
}

// Lack of memory says nothing about the mail that was being read, so unlike the errors above it
// must not send that mail to failed/. The exception leaves ImportMail, and the batch counts as not
// done at all.
TEST_F(HostileInputTest, RunningOutOfMemoryStopsThePassAndEveryMailWaits) {
  StartProgram();
  // An entry made beforehand gives the diary known contents, so that "unchanged" can be checked
  // byte for byte.
  ASSERT_TRUE(Import({PutMail("0.eml", MakeMail({.subject = "earlier"}))}));
  const std::string diaryBefore = testsupport::ReadFile(diary_);
  const std::vector<std::string> batch = {
      PutMail("1.eml", MakeMail({.subject = "before", .attachments = {{"b.jpg", "B"}}})),
      PutMail("2.eml", MakeMail({.subject = "trips"})),
      PutMail("3.eml", MakeMail({.subject = "after"})),
  };
  // The second mail trips, so the first has already been read and its picture unpacked. The checks
  // below therefore cover undoing work already begun, not only refusing to begin.
  TrippingComponent component("2.eml", [] { throw std::bad_alloc(); });
  auto library = automation::CreateObject("QuillpostDLL.ActiveX");
  EXPECT_THROW(program_->ImportMail(component, *library, Batch(batch)), std::bad_alloc);
  for (const auto& mail : batch) EXPECT_TRUE(fs::exists(mail)) << mail;
  EXPECT_EQ(testsupport::ReadFile(diary_), diaryBefore);
  EXPECT_FALSE(fs::exists(mailDir_ / "failed"));
  EXPECT_TRUE(FilesIn(attachTemp_).empty());
  EXPECT_EQ(FilesIn(attachDir_).size(), 0u);
  // With memory to spare again, all three are recorded.
  ASSERT_TRUE(Import(batch));
  // One entry from before plus the three of the batch. A fourth or fifth new one would mean that
  // the stopped pass had recorded something after all.
  EXPECT_EQ(ReadDiary(diary_).size(), 4u);
}

TEST_F(HostileInputTest, OnlyTheReceiversOwnMailFilesAreConvertedOrDeleted) {
  const fs::path decoy = Decoy();
  // With no allow-list every mail file would become an entry.
  StartProgram();
  const std::string own = Waiting("20261220-094100-0001.eml", MakeMail({.subject = "own"}));
  const struct {
    const char* name;
    std::function<void(const fs::path&)> place;
  } foreign[] = {
      {"notes.txt", [](const fs::path& p) { testsupport::WriteFile(p, "my notes"); }},
      {"keep.eml",
       [](const fs::path& p) { testsupport::WriteFile(p, MakeMail({.subject = "keep"})); }},
      {"todo.txt",
       [](const fs::path& p) { testsupport::WriteFile(p, "Subject: todo\r\n\r\nbuy milk"); }},
      // The receiver's name form, but not saved by it.
      {"20261220-094100-0002.eml",
       [](const fs::path& p) { testsupport::WriteFile(p, MakeMail({.subject = "forged"})); }},
      {"20261220-094100-0003.eml", [&](const fs::path& p) { fs::create_symlink(decoy, p); }},
      {"link.eml", [&](const fs::path& p) { fs::create_symlink(decoy, p); }},
      {".hidden", [](const fs::path& p) { testsupport::WriteFile(p, "dot file"); }},
  };
  // Read after planting, through any link. For the two symlinks the stored text is that of the
  // decoy, so the later comparison also notices a change made to the decoy through them.
  std::map<std::string, std::string> bytes;
  for (const auto& f : foreign) {
    f.place(mailDir_ / f.name);
    bytes[f.name] = testsupport::ReadFile(mailDir_ / f.name);
  }
  const std::string err = PassWithoutServer();

  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u) << err;
  EXPECT_EQ(FieldText(entries[0], "M_Subject"), "own");
  EXPECT_FALSE(fs::exists(own));
  for (const auto& f : foreign) {
    // symlink_status looks at the directory entry itself. Plain exists would follow a link and
    // answer for its target instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(mailDir_ / f.name))) << f.name;
    EXPECT_EQ(testsupport::ReadFile(mailDir_ / f.name), bytes[f.name]) << f.name;
    EXPECT_NE(err.find(f.name), std::string::npos) << f.name << " not named in:\n" << err;
  }
  EXPECT_TRUE(fs::is_symlink(mailDir_ / "link.eml"));
  EXPECT_EQ(testsupport::ReadFile(decoy), "the account's secret");
  // The decoy's text contains this word. If a pass had followed one of the links and taken the
  // file for a mail, the word could appear in the diary.
  EXPECT_EQ(testsupport::ReadFile(diary_).find("secret"), std::string::npos);
  // Named in one line, once per pass.
  size_t lines = 0;
  // Counts the phrase, not the lines: each search starts one character past the last hit. All
  // seven foreign names must share a single mention, so a folder full of such files does not flood
  // the output.
  for (size_t at = err.find("left alone"); at != std::string::npos;
       at = err.find("left alone", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

TEST_F(HostileInputTest, AWorkingFolderThatIsPublishedIsASettingFault) {
  // Waiting mails, failed/ with its reasons and the names attachments came
  // with must never be served: a working folder that is the published
  // folder, lies inside it or holds it stops the pass before any mail.
  const fs::path inside = attachDir_ / "inside";
  // Gives the published folder a second name that shares no text with the first. A comparison of
  // path strings would miss it, both as the folder itself and in link / "inside", so the paths
  // have to be resolved before they are compared.
  const fs::path link = root_ / "pictures-link";
  fs::create_directories(inside);
  fs::create_directory_symlink(attachDir_, link);
  testsupport::WriteFile(attachDir_ / "40.sakura.jpg", "published picture");
  const struct {
    int box;
    fs::path folder;
    const char* setting;
  } cases[] = {
      {box::BASP21TempDir, attachDir_, "BASP21TempDir"},
      {box::BASP21TempDir, inside, "BASP21TempDir"},
      {box::BASP21TempDir, attachDir_.parent_path(), "BASP21TempDir"},  // holds it
      {box::BASP21TempDir, link, "BASP21TempDir"},                      // another name of it
      {box::BASP21TempDir, attachDir_ / "." / "inside" / "..", "BASP21TempDir"},
      {box::BASP21AttachFileTempDir, attachDir_, "BASP21AttachFileTempDir"},
      {box::BASP21AttachFileTempDir, inside, "BASP21AttachFileTempDir"},
      {box::BASP21AttachFileTempDir, root_.path(), "BASP21AttachFileTempDir"},
      {box::BASP21AttachFileTempDir, link / "inside", "BASP21AttachFileTempDir"},
  };
  StartProgram();
  const std::string bytes =
      MakeMail({.subject = "waits", .attachments = {{"evil.php", "<?php system($_GET[0]);"}}});
  const std::string mail = Waiting("20261220-094100-0001.eml", bytes);
  // The listing includes the empty folder inside and the picture put there above, so it must come
  // back exactly, neither longer nor shorter, after each refused pass.
  const std::vector<std::string> published = FilesIn(attachDir_);
  for (const auto& c : cases) {
    // The box is put back at the end of the round, so only one setting is wrong at a time and the
    // setting named in the fault can be only the one under test.
    const std::string kept = form_->Text(c.box);
    form_->SetText(c.box, c.folder.string());
    const std::string err = PassWithoutServer();
    const std::string shown = form_->LabelCaption(settings::label::ReceiveResult);
    const std::string what = std::string(c.setting) + " = " + c.folder.string();
    EXPECT_TRUE(shown.starts_with(intake::SettingFaultText(""))) << what << ": " << shown;
    // Neither folder is wrong by itself; the fault lies in how the two relate. Both settings have
    // to be named, or the reader would not know what to compare.
    EXPECT_NE(shown.find(c.setting), std::string::npos) << what << ": " << shown;
    EXPECT_NE(shown.find("AttachFileDir"), std::string::npos) << what << ": " << shown;
    EXPECT_NE(err.find(shown), std::string::npos) << what << ": " << err;
    EXPECT_EQ(testsupport::ReadFile(mail), bytes) << what << ": the mail waits";
    EXPECT_EQ(FilesIn(attachDir_), published) << what;
    EXPECT_TRUE(FilesIn(inside).empty()) << what;
    EXPECT_TRUE(FilesIn(attachTemp_).empty()) << what << ": the mail was not even read";
    EXPECT_FALSE(fs::exists(diary_)) << what;
    form_->SetText(c.box, kept);
  }
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "40.sakura.jpg"), "published picture");
  // Mended, the same mail is recorded, under a harmless name.
  PassWithoutServer();
  ASSERT_EQ(ReadDiary(diary_).size(), 1u) << form_->LabelCaption(16);
  // The dot before php becomes an underscore and .txt is added. The number is still 0, so the nine
  // refused passes used up none.
  EXPECT_TRUE(fs::exists(attachDir_ / "0.evil_php.txt"));
}

TEST_F(HostileInputTest, MailTheReceiverPutsInPlaceWithoutHandingItBackIsStillItsOwn) {
  // An earlier receive was killed with a message flushed under its
  // temporary name and its id recorded; the next call puts it in place,
  // and then cannot reach the server, so it hands back a text, no path.
  testsupport::WriteFile(mailDir_ / ".basp21-k1ll3d.tmp", MakeMail({.subject = "put in place"}));
  // The record line has three fields parted by tabs, and the last is the name of the temporary
  // file written above. The two must agree, or the receiver has nothing to connect the recorded id
  // with.
  testsupport::WriteFile(mailDir_ / ".basp21-uidl",
                         "diary@127.0.0.1:1\tuid-1\t.basp21-k1ll3d.tmp\n");
  // Here the host is set, unlike in the other tests that use this helper, so the pass really goes
  // through the receiver. Only then is the leftover temporary file put in place.
  Setting("POP3ServerHost", "127.0.0.1");
  Setting("POP3ServerPort", std::to_string(testsupport::FreePort("127.0.0.1")));
  StartProgram();
  PassWithoutServer();
  EXPECT_FALSE(fs::exists(mailDir_ / ".basp21-k1ll3d.tmp")) << "the receiver did its part";
  // The first pass must finish the receiver's part, and by the end of the second the mail has to
  // be recorded. Exactly one entry also shows that it was not recorded twice.
  PassWithoutServer();
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u) << form_->LabelCaption(16);
  EXPECT_EQ(FieldText(entries[0], "M_Subject"), "put in place");
  // Only the receiver's own bookkeeping may remain, which means the mail file was removed once it
  // was in the diary.
  for (const auto& f : FilesIn(mailDir_)) EXPECT_TRUE(f.starts_with(".basp21")) << f;
}

TEST_F(HostileInputTest, ADamagedRecordOfReceivedFilesStopsNothing) {
  StartProgram();
  const std::string mail = Waiting("20261220-094100-0001.eml", MakeMail({.subject = "recorded"}));
  std::string record = testsupport::ReadFile(intake::ReceivedRecordFile());
  // The broken line is added after the good one. The reader has to pass over it and still honour
  // the rest; dropping the whole record would leave the waiting mail looking like a foreign file.
  testsupport::WriteFile(intake::ReceivedRecordFile(), record + "%zz broken line\n");
  PassWithoutServer();
  ASSERT_EQ(ReadDiary(diary_).size(), 1u) << form_->LabelCaption(16);
  EXPECT_FALSE(fs::exists(mail));
}

TEST_F(HostileInputTest, AReceiveCutShortLeavesItsFilesAsTheReceiversOwn) {
  StartProgram();
  // Written before the mark, so it counts as present when the receive began. The order of these
  // steps is the point of the test: before the mark, then a saved mail, then a file from someone
  // else.
  testsupport::WriteFile(mailDir_ / "before.txt", "was there before");
  // A pass marked the receive and was killed after the receiver had saved
  // a file but before its paths were recorded.
  intake::MarkReceiving(mailDir_);
  // Put there without recording its path, so the mark is the only sign that the receiver saved it.
  // The same kind of name without a mark is left alone in the test of foreign files.
  const std::string saved =
      PutMail("20261220-094100-0007.eml", MakeMail({.subject = "saved, then killed"}));
  testsupport::WriteFile(mailDir_ / "dropped meanwhile.txt", "a person's file");
  PassWithoutServer();
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(FieldText(entries[0], "M_Subject"), "saved, then killed");
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::exists(mailDir_ / "before.txt"));
  // This file came after the mark as well, but its name does not have the receiver's form. Being
  // newer than the mark is not enough to make a file the receiver's.
  EXPECT_TRUE(fs::exists(mailDir_ / "dropped meanwhile.txt"));
}

TEST_F(HostileInputTest, WhatAReadCutShortUnpackedIsRemovedAndNothingElse) {
  StartProgram();
  // The unpacking folder is the mail folder here, the harder case.
  form_->SetText(box::BASP21AttachFileTempDir, mailDir_.string());
  // The order matters: this file is there before the mark and must survive, while photo.jpg is
  // written after it and counts as unpacked by the read that was cut short.
  testsupport::WriteFile(mailDir_ / "kept.jpg", "there before the read");
  intake::MarkFolder(intake::UnpackingMarkerFile(), mailDir_, false);
  testsupport::WriteFile(mailDir_ / "photo.jpg", "unpacked by the read that was killed");
  // Saved after the read by a receive of the same pass, before it died.
  const std::string mail =
      Waiting("20261220-094100-0009.eml",
              MakeMail({.subject = "survives", .attachments = {{"photo.jpg", "P"}}}));
  // Two files are newer than the mark, and only one may be removed. The mail was recorded as
  // received, so the clean-up has to spare it although it lies in the same folder.
  PassWithoutServer();
  EXPECT_FALSE(fs::exists(mailDir_ / "photo.jpg"));
  EXPECT_EQ(testsupport::ReadFile(mailDir_ / "kept.jpg"), "there before the read");
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u);
  // The leftover and the mail's own attachment have the same name. Had the leftover been removed
  // too late, the new file would have had to take another name, and that name would show here.
  EXPECT_EQ(FieldText(entries[0], "M_file"), "0.photo.jpg") << "not pushed aside to photo_2.jpg";
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "0.photo.jpg"), "P");
}

TEST_F(HostileInputTest, AMailMovedBackFromTheFailedFolderIsTriedAgain) {
  StartProgram();
  const std::string mail =
      Waiting("20261220-094100-0001.eml",
              MakeMail({.subject = "retry",
                        .extraHeaders = std::vector<std::string>(10001, "X-Filler: x")}));
  const std::string err = PassWithoutServer();
  const fs::path failed = mailDir_ / "failed";
  ASSERT_TRUE(fs::exists(failed / "20261220-094100-0001.eml")) << err;
  EXPECT_NE(err.find("failed 20261220-094100-0001.eml"), std::string::npos) << err;
  // The tooltip has to give the whole path of the folder, since the writer must find the mail
  // there to mend it and move it back.
  EXPECT_NE(form_->LabelToolTip(settings::label::ReceiveResult).find(failed.string()),
            std::string::npos)
      << "Label16 tells where the failed mail is: " << form_->LabelToolTip(16);

  // The writer mends the mail and moves it back.
  fs::remove(failed / "20261220-094100-0001.eml");
  // Written to its old path without being recorded anew. The first record must still count for
  // this name, or the mended mail would be left alone as a foreign file.
  testsupport::WriteFile(mail, MakeMail({.subject = "retry"}));
  PassWithoutServer();
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(FieldText(entries[0], "M_Subject"), "retry");
  EXPECT_FALSE(fs::exists(mail));
  EXPECT_TRUE(FilesIn(failed).empty()) << "its old reason went with it";
}

TEST_F(HostileInputTest, ActiveContentIsPublishedUnderAHarmlessName) {
  Setting("AttachFileID", "1");
  StartProgram();
  const struct {
    const char* sent;
    // An active ending is disarmed and .txt added, so index.php becomes index_php.txt. An active
    // part further in loses only its dot, as in x_php.jpg, because some web servers act on inner
    // endings too. Case does not matter, as a.PHP5 shows, and archive.tar.gz stays as it is
    // because tar is not active.
    const char* stored;  // after "<number>."
  } cases[] = {
      {"index.php", "index_php.txt"}, {"shell.phtml", "shell_phtml.txt"},
      {"x.php.jpg", "x_php.jpg"},     {"page.html", "page_html.txt"},
      {"pic.svg", "pic_svg.txt"},     {"a.PHP5", "a_PHP5.txt"},
      {"run.cgi.gz", "run_cgi.gz"},   {"app.js", "app_js.txt"},
      {"sakura.jpg", "sakura.jpg"},   {"archive.tar.gz", "archive.tar.gz"},
  };
  std::vector<Attachment> attachments;
  for (const auto& c : cases)
    attachments.push_back({c.sent, std::string("bytes of ") + c.sent, "application/octet-stream"});
  ASSERT_TRUE(Import({PutMail("1.eml", MakeMail({.attachments = attachments}))}));
  const Entry e = ReadDiary(diary_).back();
  std::vector<Field> files;
  // Only fields that came from an attachment carry the name they were sent under, which is how
  // they are picked out from the subject, body and other fields.
  for (const auto& f : e)
    if (f.originPath) files.push_back(f);
  // Asserted because the loop below uses the same index for the fields and for the table.
  ASSERT_EQ(files.size(), std::size(cases));
  for (size_t i = 0; i < files.size(); ++i) {
    // Numbering starts at 1 by the setting above, so the attachment at index 0 is 1.index_php.txt.
    // The contents differ for each file, so two attachments stored under each other's names would
    // be noticed.
    const std::string text = std::to_string(i + 1) + "." + cases[i].stored;
    EXPECT_EQ(files[i].text, text) << cases[i].sent;
    EXPECT_EQ(files[i].originPath, cases[i].sent);
    EXPECT_EQ(testsupport::ReadFile(attachDir_ / text), std::string("bytes of ") + cases[i].sent);
  }
  EXPECT_EQ(FilesIn(attachDir_).size(), std::size(cases));
}

TEST_F(HostileInputTest, AnOccupiedNameTakesTheNextNumber) {
  Setting("AttachFileID", "40");
  StartProgram();
  // A dangling link looks absent to a test that follows links. Taking number 40 on that answer
  // would replace the link or write through it to a place outside the published folder.
  fs::create_symlink(root_ / "nowhere", attachDir_ / "40.a.jpg");  // dangling
  fs::create_directory(attachDir_ / "41.a.jpg");
  testsupport::WriteFile(attachDir_ / "42.a.jpg", "left by someone");
  ASSERT_TRUE(Import({PutMail("1.eml", MakeMail({.attachments = {{"a.jpg", "new"}}}))}));
  const Entry e = ReadDiary(diary_).back();
  // Numbers 40, 41 and 42 are held by a link, a folder and a file, so the picture gets 43. The
  // entry itself takes the next number from the same count, 44, and that is why the next mail's
  // picture below is 45 and not 44.
  EXPECT_EQ(FieldText(e, "M_file"), "43.a.jpg");
  EXPECT_EQ(FieldText(e, "MailID"), "44");
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "43.a.jpg"), "new");
  EXPECT_TRUE(fs::is_symlink(attachDir_ / "40.a.jpg"));
  EXPECT_TRUE(fs::is_directory(attachDir_ / "41.a.jpg"));
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "42.a.jpg"), "left by someone");
  // And the next pass goes on from there.
  ASSERT_TRUE(Import({PutMail("2.eml", MakeMail({.attachments = {{"a.jpg", "next"}}}))}));
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "M_file"), "45.a.jpg");
}

TEST_F(HostileInputTest, WhatOthersPutUnderAStagingNameIsPassedOverAndNeverFollowed) {
  const fs::path decoy = Decoy();
  StartProgram();
  // Takes the names from the pass's own function, so the planted items stand exactly where the
  // pass would stage attachments number 0, 1, 2 and 3.
  auto staged = [&](int32_t n) { return intake::StagedAttachment(attachTemp_, n); };
  fs::create_symlink(decoy, staged(0));
  fs::create_directory(staged(1));
  fs::create_symlink(root_ / "nowhere", staged(2));
  // Another account's file, where this one may give its files away.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    testsupport::WriteFile(staged(3), "another account's");
    ASSERT_EQ(::chown(staged(3).c_str(), platformtest::kOtherAccount, -1), 0);
  }
  // The first free number: 3 after three obstacles, 4 after four. With 3, the mail's files are
  // 3.a.jpg and 4.b.jpg, its MailID is 5, and the file of the next mail is 6.c.jpg.
  const int32_t first = asRoot ? 4 : 3;
  const std::string mail =
      PutMail("1.eml", MakeMail({.attachments = {{"a.jpg", "A"}, {"b.jpg", "B"}}}));
  ASSERT_TRUE(Import({mail}));
  const Entry e = ReadDiary(diary_).back();
  EXPECT_EQ(FieldText(e, "M_file"), std::to_string(first) + ".a.jpg");
  EXPECT_EQ(FieldText(e, "MailID"), std::to_string(first + 2));
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / (std::to_string(first) + ".a.jpg")), "A");
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / (std::to_string(first + 1) + ".b.jpg")), "B");
  EXPECT_FALSE(fs::exists(mailDir_ / "failed"));

  EXPECT_EQ(testsupport::ReadFile(decoy), "the account's secret");
  EXPECT_EQ(fs::read_symlink(staged(0)), decoy);
  // Asked without following links, so a link to some folder put in place of the planted one would
  // not pass for it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(staged(1))));
  EXPECT_TRUE(fs::is_symlink(staged(2)));
  // Writing through the third link would have created this file, so its absence shows that the
  // dangling link was not followed.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  if (asRoot) {
    EXPECT_EQ(testsupport::ReadFile(staged(3)), "another account's");
  }
  // They stay, and the next batch passes them over again.
  ASSERT_TRUE(Import({PutMail("2.eml", MakeMail({.attachments = {{"c.jpg", "C"}}}))}));
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "M_file"), std::to_string(first + 3) + ".c.jpg");
  EXPECT_TRUE(fs::is_symlink(staged(0)));
}

TEST_F(HostileInputTest, ASymlinkedDiaryKeepsItsLinkAndItsTargetsGroup) {
  // The web site keeps the diary elsewhere and links it into place.
  const fs::path target = root_ / "www-data" / "diary.xml";
  fs::create_directories(target.parent_path());
  testsupport::WriteFile(target, "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument/>");
  const auto group = platformtest::SecondGroup();
  if (group) {
    // The target gets a group other than the usual one for new files. A writer that replaced the
    // diary with a fresh file and did not carry the group over would show in the check at the end.
    ASSERT_EQ(::chown(target.c_str(), ::geteuid(), *group), 0);
  }
  fs::create_directories(diary_.parent_path());
  fs::create_symlink(target, diary_);
  StartProgram();
  ASSERT_TRUE(Import({PutMail("1.eml", MakeMail({.subject = "through the link"}))}));
  // A second pass shows that the link survived the first write and still leads to the same file. A
  // rename onto the link's own name would have replaced it with a plain file and left the target
  // behind.
  ASSERT_TRUE(Import({PutMail("2.eml", MakeMail({.subject = "and again"}))}));
  EXPECT_TRUE(fs::is_symlink(diary_));
  EXPECT_EQ(ReadDiary(target).size(), 2u);
  struct stat st {};
  // stat follows links, and the target's path is used here in any case, so the group read is that
  // of the real diary file.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Skipping comes last, after the checks on the link and the entries have run. On an account with
  // no second group only the group check is missing.
  if (group)
    EXPECT_EQ(st.st_gid, *group);
  else
    GTEST_SKIP() << "no second group to give the diary; the link was checked";
}

TEST_F(HostileInputTest, ABadSettingStopsThePassBeforeAnyMailIsTouched) {
  const fs::path aFile = root_ / "a-file";
  testsupport::WriteFile(aFile, "not a folder");
  const struct {
    int box;
    // The rows cover a path that is empty, one that does not exist and one that names a plain
    // file. The last row is about the diary's own path, which is a file and not a folder.
    std::string text;
    const char* setting;
  } cases[] = {
      {box::AttachFileDir, "", "AttachFileDir"},
      {box::AttachFileDir, (root_ / "missing").string(), "AttachFileDir"},
      {box::AttachFileDir, aFile.string(), "AttachFileDir"},
      {box::BASP21AttachFileTempDir, "", "BASP21AttachFileTempDir"},
      {box::BASP21AttachFileTempDir, (root_ / "missing").string(), "BASP21AttachFileTempDir"},
      {box::BASP21TempDir, "", "BASP21TempDir"},
      {box::SaveXMLFile, "", "SaveXMLFile"},
  };
  StartProgram();
  const std::string bytes = MakeMail({.subject = "waits", .attachments = {{"a.jpg", "A"}}});
  const std::string mail = Waiting("20261220-094100-0001.eml", bytes);
  for (const auto& c : cases) {
    // Saved and put back around the pass, so each round has one bad setting and the last pass
    // after the loop runs with all of them good.
    const std::string kept = form_->Text(c.box);
    form_->SetText(c.box, c.text);
    const std::string err = PassWithoutServer();
    const std::string shown = form_->LabelCaption(settings::label::ReceiveResult);
    EXPECT_TRUE(shown.starts_with(intake::SettingFaultText(""))) << c.setting << ": " << shown;
    EXPECT_NE(shown.find(c.setting), std::string::npos) << shown;
    EXPECT_NE(err.find(shown), std::string::npos) << err;
    EXPECT_NE(err.find("pass "), std::string::npos) << "the pass's own line: " << err;
    // The mail must not move to failed/ either: the fault is in the settings, and the same mail
    // can be recorded once they are mended.
    EXPECT_EQ(testsupport::ReadFile(mail), bytes) << c.setting << ": the mail waits";
    EXPECT_FALSE(fs::exists(mailDir_ / "failed")) << c.setting;
    EXPECT_FALSE(fs::exists(diary_)) << c.setting;
    EXPECT_TRUE(FilesIn(attachTemp_).empty()) << c.setting << ": the mail was not even read";
    form_->SetText(c.box, kept);
  }
  // Mended, the same mail is recorded.
  PassWithoutServer();
  ASSERT_EQ(ReadDiary(diary_).size(), 1u);
  // The folder must hold exactly this one file. Its number is 0, so the stopped passes did not use
  // up any numbers.
  EXPECT_EQ(FilesIn(attachDir_), std::vector<std::string>{"0.a.jpg"});
}

TEST_F(HostileInputTest, AnUnusableFolderIsASettingFaultAlsoForThisAccount) {
  // Permission bits do not hold root back, so the folder below would stay writable and the fault
  // could not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
  StartProgram();
  const std::string mail = Waiting("20261220-094100-0001.eml", MakeMail({}));
  // The folder can still be listed and entered but not written to, so a check that it exists and
  // is a folder would pass. Only a check for writing finds the fault before the mail is touched.
  fs::permissions(attachDir_, fs::perms::owner_read | fs::perms::owner_exec);
  PassWithoutServer();
  // Given back before the checks, so that the folder is writable again for the clean-up whatever
  // they find.
  fs::permissions(attachDir_, fs::perms::owner_all);
  EXPECT_TRUE(form_->LabelCaption(16).starts_with(intake::SettingFaultText("")))
      << form_->LabelCaption(16);
  EXPECT_TRUE(fs::exists(mail));
}

}  // namespace
}  // namespace intake_test
