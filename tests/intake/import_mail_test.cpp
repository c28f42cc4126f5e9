// ImportMail against real mail files, a real hive, the registered library
// and components, and the diary as the XML layer reads it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>

#include "automation/create.h"
#include "batch_end.h"
#include "batch_record.h"
#include "diary_store.h"
#include "faults.h"
#include "intake_fixture.h"
#include "mail_folder.h"
#include "recent_mail.h"
#include "settings/settings.h"
#include "state_files.h"
#include "testsupport/prefix.h"

namespace intake_test {
namespace {

using automation::Variant;

class ImportMailTest : public Site {};

// Two attachments sent under one name are unpacked under two; the entry
// still says which name each was sent as, and the header field that is
// named like the component's item stays a header field.
TEST_F(ImportMailTest, OriginPathIsTheNameAsReceivedAlsoWhenTwoAttachmentsShareIt) {
  Setting("AttachFileID", "10");
  StartProgram();
  const std::string mail =
      PutMail("1.eml", MakeMail({.subject = "two photos",
                                 .attachments = {{"photo.jpg", "first"},
                                                 {"C:\\work\\photo.jpg", "second"},
                                                 {"photo.jpg", "third"}},
                                 .extraHeaders = {"Filename: not an attachment"}}));
  EXPECT_TRUE(Import({mail}));

  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> texts, origins;
  for (const auto& f : entries[0]) {
    EXPECT_NE(f.name, "M_filename");
    if (f.name != "M_file") continue;
    texts.push_back(f.text);
    origins.push_back(f.originPath.value_or("(none)"));
  }
  EXPECT_EQ(origins, (std::vector<std::string>{"photo.jpg", "photo.jpg", "photo.jpg"}));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / texts[0]), "first");
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / texts[1]), "second");
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / texts[2]), "third");
  EXPECT_EQ(FieldText(entries[0], "M_X-Header-Filename"), "not an attachment");
}

TEST_F(ImportMailTest, CounterAt40WithTwoPicturesNumbersThemAndTheEntry) {
  Setting("AttachFileID", "40");
  StartProgram();
  const std::string mail = PutMail(
      "1.eml",
      MakeMail({.subject = "花見",
                .attachments = {{"a.jpg", "JPEG bytes"}, {"b.png", "PNG bytes", "image/png"}}}));
  EXPECT_TRUE(Import({mail}));

  EXPECT_EQ(FilesIn(attachDir_), (std::vector<std::string>{"40.a.jpg", "41.b.png"}));
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "40.a.jpg"), "JPEG bytes");
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "41.b.png"), "PNG bytes");
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  std::vector<Field> files;
  for (const auto& f : e)
    if (f.name == "M_file") files.push_back(f);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].text, "40.a.jpg");
  EXPECT_EQ(files[0].originPath, "a.jpg");
  EXPECT_EQ(files[1].text, "41.b.png");
  EXPECT_EQ(files[1].originPath, "b.png");
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[e.size() - 2].name, "RcvTime");
  EXPECT_EQ(e.back().name, "MailID");
  EXPECT_EQ(e.back().text, "42");
  EXPECT_EQ(FieldText(e, "M_Subject").value_or("").find("花見") != std::string::npos, true);

  EXPECT_EQ(form_->LabelCaption(14), "43");
  EXPECT_EQ(StoredSetting("AttachFileID"), "43");
  // The mail file and the batch record are gone, and nothing is left unpacked.
  EXPECT_TRUE(FilesIn(mailDir_).empty());
  EXPECT_TRUE(FilesIn(attachTemp_).empty());
}

TEST_F(ImportMailTest, TheAllowListMatchesWholeAddressesOnly) {
  StartProgram();
  const struct {
    const char* list;
    const char* from;
    bool accepted;
  } cases[] = {
      {"writer@example.com", "Writer <writer@example.com>", true},
      {"other@example.com,writer@example.com", "writer@example.com", true},
      {"ab@example.com", "b@example.com", false},  // a proper tail of the only item
      {"writer@example.com,", "Nobody", false},    // no address found; the empty item is no match
      {"", "anyone@elsewhere.example", true},      // no list: everybody
      // Letter case counts on neither side: the list is stored lower-cased,
      // and a writer who types capitals must not lose their own mail.
      {"writer@example.com", "WRITER@example.com", true},
      {"Taro.Yamada@Example.ne.jp", "Taro Yamada <Taro.Yamada@Example.ne.jp>", true},
      {"taro.yamada@example.ne.jp", "Taro.Yamada@EXAMPLE.NE.JP", true},
      {"b@example.com", "AB@Example.com", false},  // still whole items only
  };
  int n = 0;
  size_t entries = 0;
  for (const auto& c : cases) {
    form_->SetText(12, c.list);
    const std::string mail =
        PutMail(std::to_string(++n) + ".eml",
                MakeMail({.from = c.from, .subject = "case " + std::to_string(n)}));
    EXPECT_EQ(Import({mail}), c.accepted) << c.list << " / " << c.from;
    if (c.accepted) ++entries;
    EXPECT_EQ(ReadDiary(diary_).size(), entries) << c.list << " / " << c.from;
    EXPECT_FALSE(fs::exists(mail)) << "accepted or not, the mail file goes";
  }
}

TEST_F(ImportMailTest, NoSaveMailHeaderLeavesOutLowerCaseNamesOnly) {
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  const struct {
    const char* list;
    std::vector<std::string> absent;
    std::vector<std::string> present;
  } cases[] = {
      {"received:x-mailer", {"M_Received", "M_X-Mailer"}, {"M_Subject", "M_From"}},
      // Typed in capitals and not saved yet: nothing matches.
      {"Received:X-Mailer", {}, {"M_Received", "M_X-Mailer"}},
      // From is not stored, but the sender test still reads it.
      {"from", {"M_From"}, {"M_Subject", "M_Received"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    form_->SetText(11, c.list);
    const std::string mail =
        PutMail(std::to_string(++n) + ".eml",
                MakeMail({.extraHeaders = {"Received: from relay.example by mx.example",
                                           "X-Mailer: Test 1.0"}}));
    ASSERT_TRUE(Import({mail})) << c.list;
    const Entry e = ReadDiary(diary_).back();
    for (const auto& name : c.absent) EXPECT_FALSE(FieldText(e, name)) << c.list << ": " << name;
    for (const auto& name : c.present) EXPECT_TRUE(FieldText(e, name)) << c.list << ": " << name;
  }
}

TEST_F(ImportMailTest, ExcludingFileLeavesAttachmentsUnpackedAndUnnumbered) {
  Setting("AttachFileID", "5");
  Setting("NoSaveMailHeader", "file");
  StartProgram();
  const std::string mail = PutMail("1.eml", MakeMail({.attachments = {{"c.jpg", "C"}}}));
  ASSERT_TRUE(Import({mail}));
  const Entry e = ReadDiary(diary_).back();
  EXPECT_FALSE(FieldText(e, "M_file"));
  EXPECT_EQ(FieldText(e, "MailID"), "5");
  EXPECT_EQ(StoredSetting("AttachFileID"), "6");
  EXPECT_TRUE(FilesIn(attachDir_).empty());
  EXPECT_EQ(FilesIn(attachTemp_), std::vector<std::string>{"c.jpg"});
}

TEST_F(ImportMailTest, AnEntryWhoseEveryItemIsExcludedHoldsOnlyRcvTimeAndMailId) {
  StartProgram();
  const std::string bytes = MakeMail({});
  const std::string probe = PutMail("probe.eml", bytes);
  auto mail = automation::CreateObject("basp21");
  Variant items =
      mail->Call("ReadMail", {Variant(probe), Variant(""), Variant(attachTemp_.string())});
  ASSERT_TRUE(items.IsArray());
  std::string list;
  for (const auto& v : items.AsArray()) {
    const std::string item = v.ToText();
    list += ":" + settings::LowerCase(item.substr(0, item.find(':')));
  }
  form_->SetText(11, list.substr(1));
  ASSERT_TRUE(Import({probe}));
  EXPECT_EQ(FieldNames(ReadDiary(diary_).back()), (std::vector<std::string>{"RcvTime", "MailID"}));
}

TEST_F(ImportMailTest, TheBodyKeepsOnlyItsParagraphBreaks) {
  StartProgram();
  const std::string mail = PutMail("1.eml", MakeMail({.body = "A\r\nB\r\n\r\nC"}));
  ASSERT_TRUE(Import({mail}));
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "M_body"), "AB\r\nC");
}

TEST_F(ImportMailTest, ABatchWithoutAcceptedMailStillSavesTheDiaryAndTheCounter) {
  Setting("AttachFileID", "7");
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  const std::string a = PutMail("1.eml", MakeMail({.from = "stranger@example.net"}));
  const std::string b = PutMail("2.eml", "this is no mail at all");
  ASSERT_FALSE(fs::exists(diary_));
  EXPECT_FALSE(Import({a, b}));
  ASSERT_TRUE(fs::exists(diary_));
  EXPECT_TRUE(ReadDiary(diary_).empty());
  EXPECT_NE(testsupport::ReadFile(diary_).find("encoding=\"Shift_JIS\""), std::string::npos);
  EXPECT_EQ(StoredSetting("AttachFileID"), "7");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(ImportMailTest, AMailThatCannotBeAnEntryGoesToFailedAndTheBatchGoesOn) {
  Setting("AttachFileID", "10");
  StartProgram();
  const std::string good1 = PutMail("1.eml", MakeMail({.subject = "first"}));
  // After its own picture, the bad mail names a file outside the unpacking
  // folder: it fails once its picture has taken a number.
  const fs::path outside = root_ / "outside.jpg";
  testsupport::WriteFile(outside, "not the mail's");
  const std::string badBytes = MakeMail({.subject = "broken", .attachments = {{"lost.jpg", "X"}}});
  const std::string bad = PutMail("2.eml", badBytes);
  const std::string good2 =
      PutMail("3.eml", MakeMail({.subject = "third", .attachments = {{"p.jpg", "P"}}}));
  ForgingComponent component({"file:" + outside.string()}, "2.eml");
  EXPECT_TRUE(Import({good1, bad, good2}, component));

  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(FieldText(entries[0], "MailID"), "10");
  // The failed mail's numbers were given back.
  EXPECT_EQ(FieldText(entries[1], "M_file"), "11.p.jpg");
  EXPECT_EQ(FieldText(entries[1], "MailID"), "12");
  EXPECT_EQ(StoredSetting("AttachFileID"), "13");
  EXPECT_EQ(FilesIn(attachDir_), std::vector<std::string>{"11.p.jpg"});
  EXPECT_TRUE(FilesIn(attachTemp_).empty());
  EXPECT_EQ(testsupport::ReadFile(outside), "not the mail's");

  EXPECT_EQ(FilesIn(mailDir_), std::vector<std::string>{"failed"});
  EXPECT_EQ(FilesIn(mailDir_ / "failed"), (std::vector<std::string>{"2.eml", "2.eml.reason.txt"}));
  EXPECT_EQ(testsupport::ReadFile(mailDir_ / "failed" / "2.eml"), badBytes);
  const std::string reason = testsupport::ReadFile(mailDir_ / "failed" / "2.eml.reason.txt");
  EXPECT_NE(reason.find(outside.string()), std::string::npos) << reason;
}

// failed/ holds whole mails with other people's addresses: other accounts
// read none of it, whatever the umask and the mail folder allow.
TEST_F(ImportMailTest, TheFailedFolderAndItsReasonsAreThisAccountsAlone) {
  StartProgram();
  fs::permissions(mailDir_, fs::perms::all);
  const mode_t umask = ::umask(0);
  ForgingComponent component({"file:" + (root_ / "outside.jpg").string()});
  for (const char* name : {"1.eml", "2.eml"})
    EXPECT_FALSE(Import({PutMail(name, MakeMail({}))}, component)) << name;
  ::umask(umask);
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(mailDir_ / "failed").permissions(), owner | fs::perms::owner_exec);
  for (const char* reason : {"1.eml.reason.txt", "2.eml.reason.txt"})
    EXPECT_EQ(fs::status(mailDir_ / "failed" / reason).permissions(), owner) << reason;
}

// The reasons of the limits no test mail reaches cheaply, and of errors that
// only look like a limit.
TEST(MailFaultOf, NamesEachLimitOfTheComponentAndTellsOtherErrorsAsErrors) {
  const struct {
    int32_t code;
    const char* source;
    const char* text;
    const char* what;
  } cases[] = {
      {automation::kOverflow, "BASP21",
       "ReadMail: the mail has a header larger than 32 MB; it is not read",
       "このメールは受け取れる上限 (ヘッダーの大きさ 32 MB) を超えています"},
      {automation::kOverflow, "BASP21",
       "ReadMail: the mail forwards mails inside forwarded mails more than 16 deep; it is not read",
       "このメールは受け取れる上限 (転送されたメールの入れ子の深さ 16) を超えています"},
      {automation::kOverflow, "BASP21",
       "ReadMail: the mail nests its parts deeper than its parser follows them; it is not read",
       "このメールは受け取れる上限 (パートの入れ子の深さ) を超えています"},
      // A limit named in words not known here is still a limit.
      {automation::kOverflow, "BASP21", "ReadMail: the mail is too odd; it is not read",
       "このメールは受け取れる上限を超えています"},
      {automation::kOverflow, "Letterwise", "Overflow: the number does not fit in 32 bits",
       "このメールを読み取る途中でエラーが起きました"},
      {automation::kPathNotFound, "BASP21", "ReadMail: the attachment folder x does not exist",
       "このメールを読み取る途中でエラーが起きました"},
  };
  for (const auto& c : cases) {
    const intake::MailFault fault =
        intake::MailFaultOf(automation::Error(c.code, c.text, c.source));
    EXPECT_EQ(fault.description(), std::string(c.what) + " (" + c.text + " (" + c.source + "))");
    EXPECT_NE(fault.advice().find("保管してあります"), std::string::npos) << c.text;
  }
  const intake::MailFault fault = intake::MailFaultOf(std::out_of_range("basic_string::substr"));
  EXPECT_EQ(fault.description(),
            "このメールを読み取る途中でエラーが起きました (basic_string::substr)");
  EXPECT_NE(fault.advice().find("次の回にもう一度記録を試みます"), std::string::npos);
}

TEST_F(ImportMailTest, AHeaderFieldThatNoElementCanBeNamedAfterIsLeftOutAndTheMailRecorded) {
  Setting("AttachFileID", "3");
  StartProgram();
  const struct {
    std::vector<std::string> headers;
    std::vector<std::string> items;    // added to what the component gives
    std::vector<std::string> leftOut;  // as named on standard error
    std::vector<std::string> kept;     // element names
  } cases[] = {
      {{"X-Weird(1): a", "X-Fine: b"}, {}, {"X-Weird(1)"}, {"M_X-Fine"}},
      // Names an element may have, but Shift_JIS has no code for é nor for
      // 한. Mail headers name their fields in ASCII; another component
      // might not.
      {{}, {"X-Café:a", "X-한:b", "X-日本:c"}, {"X-Café", "X-한"}, {"M_X-日本"}},
      {{"X-Fine: a"}, {}, {}, {"M_X-Fine"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = std::to_string(++n) + ".eml";
    const std::string mail = PutMail(
        name,
        MakeMail({.subject = "kept", .attachments = {{"a.jpg", "A"}}, .extraHeaders = c.headers}));
    ForgingComponent component(c.items);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Import({mail}, component)) << name;
    const std::string err = testing::internal::GetCapturedStderr();
    const Entry e = ReadDiary(diary_).back();
    EXPECT_EQ(FieldText(e, "M_Subject"), "kept") << name;
    EXPECT_TRUE(FieldText(e, "M_body")) << name;
    EXPECT_TRUE(FieldText(e, "M_file")) << name;
    for (const auto& kept : c.kept) EXPECT_TRUE(FieldText(e, kept)) << name << ": " << kept;
    for (const auto& field : e)
      for (const auto& out : c.leftOut)
        EXPECT_EQ(field.name.find(out), std::string::npos) << name << ": " << field.name;
    if (c.leftOut.empty()) {
      EXPECT_EQ(err.find("without its header fields"), std::string::npos) << err;
    } else {
      std::string names;
      for (const auto& out : c.leftOut) names += (names.empty() ? "\"" : ", \"") + out + "\"";
      EXPECT_NE(err.find("recorded " + name + " as MailID " + *FieldText(e, "MailID") +
                         " without its header fields " + names + ":"),
                std::string::npos)
          << err;
    }
    EXPECT_FALSE(fs::exists(mail)) << name;
    EXPECT_FALSE(fs::exists(mailDir_ / "failed")) << name;
  }
  EXPECT_EQ(ReadDiary(diary_).size(), std::size(cases));
}

TEST_F(ImportMailTest, APrefixThatNoElementNameCanBeginWithIsASettingFaultAndTheMailWaits) {
  Setting("preHeaderName", "1_");
  StartProgram();
  const std::string mail = PutMail("1.eml", MakeMail({}));
  EXPECT_THROW(Import({mail}), intake::SettingFault);
  EXPECT_TRUE(fs::exists(mail));
  EXPECT_FALSE(fs::exists(mailDir_ / "failed"));
  EXPECT_TRUE(FilesIn(attachTemp_).empty());
}

TEST_F(ImportMailTest, AnAttachmentNameThatExistsTakesTheNextFreeNumber) {
  Setting("AttachFileID", "40");
  StartProgram();
  testsupport::WriteFile(attachDir_ / "40.a.jpg", "left by someone");
  const std::string mail = PutMail("1.eml", MakeMail({.attachments = {{"a.jpg", "new"}}}));
  ASSERT_TRUE(Import({mail}));
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "40.a.jpg"), "left by someone");
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / "41.a.jpg"), "new");
  const Entry e = ReadDiary(diary_).back();
  EXPECT_EQ(FieldText(e, "M_file"), "41.a.jpg");
  EXPECT_EQ(FieldText(e, "MailID"), "42");
  EXPECT_EQ(StoredSetting("AttachFileID"), "43");
}

TEST_F(ImportMailTest, TheCounterStopsBelowTheLargestNumberAndTheRestWaits) {
  Setting("AttachFileID", "2147483645");
  StartProgram();
  const std::string first = PutMail("1.eml", MakeMail({.attachments = {{"a.jpg", "A"}}}));
  const std::string second = PutMail("2.eml", MakeMail({}));
  EXPECT_THROW(Import({first, second}), intake::CounterExhausted);
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(FieldText(entries[0], "M_file"), "2147483645.a.jpg");
  EXPECT_EQ(FieldText(entries[0], "MailID"), "2147483646");
  EXPECT_EQ(StoredSetting("AttachFileID"), "2147483647");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second)) << "the mail without a number waits";
  // And it keeps waiting, changing nothing.
  const std::string before = testsupport::ReadFile(diary_);
  EXPECT_THROW(Import({second}), intake::CounterExhausted);
  EXPECT_EQ(testsupport::ReadFile(diary_), before);
  EXPECT_EQ(StoredSetting("AttachFileID"), "2147483647");
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(ImportMailTest, ALoweredCounterNeverReusesANumberTheDiaryHolds) {
  Setting("AttachFileID", "99");
  StartProgram();
  ASSERT_TRUE(Import({PutMail("1.eml", MakeMail({}))}));
  ASSERT_EQ(FieldText(ReadDiary(diary_).back(), "MailID"), "99");
  Setting("AttachFileID", "5");
  ASSERT_TRUE(Import({PutMail("2.eml", MakeMail({}))}));
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "MailID"), "100");
  // Also when the diary is loaded whole (its state forgotten).
  fs::remove(intake::DiaryStateFile());
  Setting("AttachFileID", "5");
  ASSERT_TRUE(Import({PutMail("3.eml", MakeMail({}))}));
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "MailID"), "101");
}

// Seconds since the epoch of a "yyyy/mm/dd hh:mm:ss" read as Japan time.
std::optional<std::time_t> JapanSeconds(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm) - 9 * 3600;
}

TEST_F(ImportMailTest, TimesAreJapanTimeWhateverTheMachinesZone) {
  StartProgram();
  for (const char* zone : {"America/Los_Angeles", "UTC", "Asia/Tokyo", "Pacific/Kiritimati"}) {
    testsupport::ScopedEnv tz("TZ", zone);
    tzset();
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(Import({PutMail("ok.eml", MakeMail({}))}));
    ForgingComponent forging({"file:" + (root_ / "outside.jpg").string()});
    Import({PutMail("bad.eml", MakeMail({}))}, forging);
    const std::time_t after = std::time(nullptr);
    auto recorded = JapanSeconds(FieldText(ReadDiary(diary_).back(), "RcvTime").value_or(""));
    ASSERT_TRUE(recorded) << zone;
    EXPECT_GE(*recorded, before) << zone;
    EXPECT_LE(*recorded, after) << zone;
    std::string reason;
    for (const auto& f : FilesIn(mailDir_ / "failed"))
      if (f.ends_with(".reason.txt")) reason = testsupport::ReadFile(mailDir_ / "failed" / f);
    const size_t at = reason.find("日時: ");
    ASSERT_NE(at, std::string::npos) << reason;
    auto failedAt = JapanSeconds(reason.substr(at + std::string("日時: ").size(), 19));
    ASSERT_TRUE(failedAt) << reason;
    EXPECT_GE(*failedAt, before) << zone;
    EXPECT_LE(*failedAt, after) << zone;
    fs::remove_all(mailDir_ / "failed");
  }
  tzset();
}

// What a whole load and save of the diary writes.
std::string Resaved(const fs::path& diary, const fs::path& scratch) {
  auto doc = automation::CreateObject("Microsoft.XMLDom");
  doc->Put("async", Variant(false));
  EXPECT_TRUE(doc->Call("Load", {Variant(diary.string())}).ToBool());
  doc->Call("Save", {Variant(scratch.string())});
  return testsupport::ReadFile(scratch);
}

// The entries of a diary, field by field, as one text each.
std::vector<std::string> Flattened(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    for (const auto& f : e) out.push_back(f.name + "=" + f.text + "@" + f.originPath.value_or(""));
  return out;
}

TEST_F(ImportMailTest, AppendingGivesTheBytesAWholeLoadAndSaveWould) {
  StartProgram();
  const fs::path scratch = root_ / "resaved.xml";
  const struct {
    MailToBuild mail;
    bool sameBytes;
  } mails[] = {
      {{.subject = "emoji 😀 & <tags> \"quotes\"", .attachments = {{"写真.jpg", "J"}}}, true},
      {{.subject = "plain", .body = "line\r\nline\r\n\r\n\r\n"}, true},
      // New entries are written for strict Shift_JIS readers: ①, ㈱ and ～ go
      // as character references, where a save of the loaded document writes
      // their code page 932 bytes. Both hold the same text.
      {{.subject = "花見 ①㈱～", .body = "桜\r\n\r\n満開"}, false},
  };
  int n = 0;
  for (const auto& m : mails) {
    ASSERT_TRUE(Import({PutMail(std::to_string(++n) + ".eml", MakeMail(m.mail))}));
    const std::string resaved = Resaved(diary_, scratch);
    if (m.sameBytes) {
      EXPECT_EQ(testsupport::ReadFile(diary_), resaved) << "after mail " << n;
    }
    EXPECT_EQ(Flattened(ReadDiary(diary_)), Flattened(ReadDiary(scratch))) << "after mail " << n;
  }
  EXPECT_EQ(ReadDiary(diary_).size(), 3u);
}

TEST_F(ImportMailTest, ADiaryChangedByOthersIsLoadedWholeAndKeepsEveryEntry) {
  StartProgram();
  ASSERT_TRUE(Import({PutMail("1.eml", MakeMail({.subject = "one"}))}));
  ASSERT_TRUE(Import({PutMail("2.eml", MakeMail({.subject = "two"}))}));
  // Someone indents the file and adds an entry of their own.
  std::string text = testsupport::ReadFile(diary_);
  size_t at = text.find("<MailMessage>");
  text.insert(
      at, "\n  <MailMessage><M_Subject>by hand</M_Subject><MailID>500</MailID></MailMessage>\n  ");
  testsupport::WriteFile(diary_, text);

  ASSERT_TRUE(Import({PutMail("3.eml", MakeMail({.subject = "three"}))}));
  auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(FieldText(entries[0], "M_Subject"), "by hand");
  EXPECT_NE(FieldText(entries[3], "M_Subject").value_or("").find("three"), std::string::npos);
  EXPECT_EQ(FieldText(entries[3], "MailID"), "501");  // above the hand-made number
  EXPECT_EQ(testsupport::ReadFile(diary_), Resaved(diary_, root_ / "resaved.xml"));
}

TEST_F(ImportMailTest, AMailThatComesAgainAfterItWasRecordedIsNotRecordedTwice) {
  StartProgram();
  const std::string bytes = MakeMail({.subject = "once", .attachments = {{"a.jpg", "A"}}});
  ASSERT_TRUE(Import({PutMail("1.eml", bytes)}));
  // The server brings the same message again (its deletion was never
  // committed), under another name, in a later pass.
  StartProgram();
  const std::string again = PutMail("2.eml", bytes);
  EXPECT_FALSE(Import({again}));
  EXPECT_EQ(ReadDiary(diary_).size(), 1u);
  EXPECT_FALSE(fs::exists(again));
  EXPECT_EQ(FilesIn(attachDir_).size(), 1u);
  EXPECT_TRUE(FilesIn(attachTemp_).empty());
  // A mail that only differs a little is a mail of its own.
  EXPECT_TRUE(
      Import({PutMail("3.eml", MakeMail({.subject = "once", .attachments = {{"a.jpg", "A"}}}))}));
  EXPECT_EQ(ReadDiary(diary_).size(), 2u);
}

// Mails recorded by earlier versions are remembered by the checksum of their
// whole bytes; the file read in pieces must give the same.
TEST(IdentityOfFile, IsTheIdentityOfTheWholeBytesAcrossEveryPieceBoundary) {
  testsupport::TempDir dir("qp-identity");
  std::string bytes;
  for (size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{1} << 20,
                      (size_t{1} << 20) + 1, (size_t{3} << 20) + 17}) {
    while (bytes.size() < size) bytes += static_cast<char>('a' + bytes.size() * 7 % 26);
    bytes.resize(size);
    const fs::path file = dir / ("mail-" + std::to_string(size));
    testsupport::WriteFile(file, bytes);
    EXPECT_EQ(intake::IdentityOfFile(file), intake::IdentityOf(bytes)) << size;
  }
  EXPECT_THROW(intake::IdentityOfFile(dir / "missing"), automation::Error);
}

TEST_F(ImportMailTest, ADiaryThatDoesNotParseIsNeverOverwritten) {
  StartProgram();
  testsupport::WriteFile(diary_, "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument><Mail");
  const std::string mail = PutMail("1.eml", MakeMail({}));
  EXPECT_THROW(Import({mail}), automation::Error);
  EXPECT_EQ(testsupport::ReadFile(diary_),
            "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument><Mail");
  EXPECT_TRUE(fs::exists(mail));
}

// A save puts a new file in the diary's place, which the folder would allow:
// a diary made read-only (here while the account is root, too, which may
// write any file) is refused before a mail is read, or at the save when it
// was made so while the batch ran. Nothing is lost and nothing fails: the
// mails wait until it may be written again.
TEST_F(ImportMailTest, AReadOnlyDiaryIsNeverReplacedAndTheMailsWait) {
  const fs::path target = root_ / "elsewhere" / "diary.xml";
  const struct {
    const char* what;
    bool throughLink;
    bool duringBatch;
  } cases[] = {
      {"read-only before the batch", false, false},
      {"made read-only during the batch", false, true},
      {"a link to a read-only diary", true, false},
  };
  for (const auto& c : cases) {
    fs::remove(diary_);
    fs::remove(intake::DiaryStateFile());
    fs::path file = diary_;
    if (c.throughLink) {
      fs::create_directories(target.parent_path());
      testsupport::WriteFile(target, "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument/>");
      fs::create_symlink(target, diary_);
      file = target;
    }
    StartProgram();
    ASSERT_TRUE(Import({PutMail("0.eml", MakeMail({.subject = "before"}))})) << c.what;
    const std::string bytes = testsupport::ReadFile(file);
    const std::vector<std::string> batch = {
        PutMail("1.eml", MakeMail({.subject = "one", .attachments = {{"a.jpg", "A"}}})),
        PutMail("2.eml", MakeMail({.subject = "two"})),
    };
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    if (c.duringBatch) {
      hooks_.atBatchPoint = [&](intake::BatchPoint p) {
        if (p == intake::BatchPoint::CounterStored) fs::permissions(file, readOnly);
      };
    } else {
      fs::permissions(file, readOnly);
    }
    try {
      Import(batch);
      ADD_FAILURE() << c.what << ": saved over a read-only diary";
    } catch (const intake::PassStop& e) {
      EXPECT_NE(e.description().find(diary_.string()), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("読み取り専用"), std::string::npos) << e.description();
    }
    hooks_.atBatchPoint = {};
    EXPECT_EQ(testsupport::ReadFile(file), bytes) << c.what;
    EXPECT_EQ(fs::status(file).permissions(), readOnly) << c.what;
    EXPECT_EQ(fs::is_symlink(diary_), c.throughLink) << c.what;
    for (const auto& mail : batch) EXPECT_TRUE(fs::exists(mail)) << c.what << ": " << mail;
    EXPECT_FALSE(fs::exists(mailDir_ / "failed")) << c.what;

    // Writable again, the next pass records both, once.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    intake::RecoverBatch(*form_, mailDir_);
    ASSERT_TRUE(Import(intake::WaitingMailFiles(mailDir_))) << c.what;
    std::vector<std::string> subjects;
    for (const auto& e : ReadDiary(file))
      subjects.push_back(FieldText(e, "M_Subject").value_or(""));
    EXPECT_EQ(subjects, (std::vector<std::string>{"before", "one", "two"})) << c.what;
    EXPECT_TRUE(FilesIn(mailDir_).empty()) << c.what;
    EXPECT_TRUE(FilesIn(attachTemp_).empty()) << c.what;
    fs::remove(diary_);
    fs::remove(target);
    for (const auto& f : FilesIn(attachDir_)) fs::remove(attachDir_ / f);
  }
}

// The web pages edit the diary while a batch runs, after the batch read it:
// the save must not put the batch's snapshot over the edit. The batch
// stops with its mails waiting, and the next pass appends them to the
// edited diary.
TEST_F(ImportMailTest, ADiaryEditedDuringTheBatchKeepsTheEditAndItsMailsWaitForTheNextPass) {
  StartProgram();
  ASSERT_TRUE(Import({PutMail("0.eml", MakeMail({.subject = "before"}))}));
  const std::vector<std::string> batch = {
      PutMail("1.eml", MakeMail({.subject = "one", .attachments = {{"a.jpg", "one a"}}})),
      PutMail("2.eml", MakeMail({.subject = "two"})),
  };
  hooks_.atBatchPoint = [&](intake::BatchPoint p) {
    if (p != intake::BatchPoint::CounterStored) return;
    const size_t at = testsupport::ReadFile(diary_).find(">before<");
    ASSERT_NE(at, std::string::npos);
    std::fstream file(diary_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(">BEFORE<", 8);
  };
  EXPECT_THROW(Import(batch), automation::Error);
  hooks_.atBatchPoint = {};
  const auto edited = ReadDiary(diary_);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(FieldText(edited[0], "M_Subject"), "BEFORE");
  for (const auto& mail : batch) EXPECT_TRUE(fs::exists(mail)) << mail;

  StartProgram();
  intake::RecoverBatch(*form_, mailDir_);
  const auto waiting = intake::WaitingMailFiles(mailDir_);
  ASSERT_EQ(waiting.size(), 2u);
  ASSERT_TRUE(Import(waiting));
  std::vector<std::string> subjects;
  for (const auto& e : ReadDiary(diary_))
    subjects.push_back(FieldText(e, "M_Subject").value_or(""));
  EXPECT_EQ(subjects, (std::vector<std::string>{"BEFORE", "one", "two"}));
  EXPECT_TRUE(FilesIn(mailDir_).empty());
  ASSERT_EQ(FilesIn(attachDir_).size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(attachDir_ / FilesIn(attachDir_)[0]), "one a");
}

// A crash at each step of a batch's end, then the next pass's recovery and
// its batch of waiting mail: each accepted mail is in the diary once, each
// picture is where its entry says, nothing waits and the counter is above
// every number used.
struct Crash {};

class CrashAtBatchPoint : public Site, public ::testing::WithParamInterface<intake::BatchPoint> {};

TEST_P(CrashAtBatchPoint, TheNextPassRecordsEachMailOnce) {
  Setting("AttachFileID", "10");
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  ASSERT_TRUE(Import({PutMail("0.eml", MakeMail({.subject = "before"}))}));
  const std::vector<std::string> batch = {
      PutMail("1.eml", MakeMail({.subject = "one", .attachments = {{"a.jpg", "one a"}}})),
      PutMail("2.eml", MakeMail({.from = "stranger@example.net", .subject = "rejected"})),
      PutMail("3.eml", MakeMail({.subject = "three",
                                 .attachments = {{"a.jpg", "three a"}, {"b.jpg", "three b"}}})),
  };
  const intake::BatchPoint point = GetParam();
  hooks_.atBatchPoint = [point](intake::BatchPoint p) {
    if (p == point) throw Crash{};
  };
  EXPECT_THROW(Import(batch), Crash);
  hooks_.atBatchPoint = {};

  // The next pass, as CheckMail runs it before receiving.
  StartProgram();
  intake::RecoverBatch(*form_, mailDir_);
  auto waiting = intake::WaitingMailFiles(mailDir_);
  if (!waiting.empty()) Import(waiting);

  auto entries = ReadDiary(diary_);
  std::multiset<std::string> subjects;
  std::set<int> numbers;
  int highest = 0;
  for (const auto& e : entries) {
    const std::string subject = FieldText(e, "M_Subject").value_or("?");
    subjects.insert(subject);
    int id = std::stoi(FieldText(e, "MailID").value_or("0"));
    EXPECT_TRUE(numbers.insert(id).second) << "number used twice: " << id;
    highest = std::max(highest, id);
    for (const auto& f : e) {
      if (f.name != "M_file") continue;
      int n = std::stoi(f.text);
      EXPECT_TRUE(numbers.insert(n).second) << "number used twice: " << n;
      highest = std::max(highest, n);
      ASSERT_TRUE(fs::exists(attachDir_ / f.text)) << f.text;
      // Each picture belongs to the mail that brought it.
      EXPECT_EQ(testsupport::ReadFile(attachDir_ / f.text),
                subject + " " + f.originPath->substr(0, 1));
    }
  }
  EXPECT_EQ(subjects, (std::multiset<std::string>{"before", "one", "three"}));
  EXPECT_GT(std::stoi(StoredSetting("AttachFileID")), highest);
  EXPECT_TRUE(FilesIn(mailDir_).empty());
  EXPECT_EQ(FilesIn(attachDir_).size(), 3u) << "no picture lost, none left over";
}

INSTANTIATE_TEST_SUITE_P(Points, CrashAtBatchPoint,
                         ::testing::Values(intake::BatchPoint::RecordWritten,
                                           intake::BatchPoint::CounterStored,
                                           intake::BatchPoint::DiarySaved,
                                           intake::BatchPoint::AttachmentsMoved,
                                           intake::BatchPoint::MailsDeleted));

// The diary state on disk of an older installation names the diary by the
// size and checksum of the whole file: the next batch still takes the file
// for its own (its highest number counts), appends to it, and records the
// stamp of the file it saved, which the batch after it goes on from.
TEST_F(ImportMailTest, AnOlderDiaryStateIsReadOnceAndTheSaveRecordsTheStamp) {
  StartProgram();
  ASSERT_TRUE(Import({PutMail("1.eml", MakeMail({.subject = "one"}))}));
  const std::string first = testsupport::ReadFile(diary_);
  intake::DiaryState older{diary_.string(), diary::IdentityOf(first), 700};
  testsupport::WriteFile(intake::DiaryStateFile(), intake::FormatDiaryState(older));

  ASSERT_TRUE(Import({PutMail("2.eml", MakeMail({.subject = "two"}))}));
  const auto state = intake::ParseDiaryState(testsupport::ReadFile(intake::DiaryStateFile()));
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->stamp.has_value());
  EXPECT_EQ(state->stamp, diary::StampOf(diary_));
  // The highest number came from the record: the file was taken as ours.
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "MailID"), "701");
  EXPECT_EQ(state->highestNumber, 701);
  EXPECT_EQ(testsupport::ReadFile(diary_).rfind(first.substr(0, first.rfind("</xmldocument>")), 0),
            0u)
      << "the old bytes stay as they were";

  ASSERT_TRUE(Import({PutMail("3.eml", MakeMail({.subject = "three"}))}));
  const auto entries = ReadDiary(diary_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(testsupport::ReadFile(diary_), Resaved(diary_, root_ / "resaved.xml"));
  const auto next = intake::ParseDiaryState(testsupport::ReadFile(intake::DiaryStateFile()));
  ASSERT_TRUE(next && next->stamp);
  EXPECT_EQ(next->stamp, diary::StampOf(diary_));
}

// A batch record that an older version left after a crash tells the diary
// before and after by the checksum of the whole file, which a diary larger
// than the checksummed end never matches now: each of the batch's entries
// is then looked up in the diary, and every mail is recorded once.
TEST_F(ImportMailTest, ABatchRecordOfAnOlderVersionIsFinishedByLookingUpItsEntries) {
  Setting("AttachFileID", "2000");
  std::string old = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument>";
  for (int n = 1; n <= 1900; ++n)
    old += "<MailMessage><M_Subject>old " + std::to_string(n) + "</M_Subject><MailID>" +
           std::to_string(n) + "</MailID></MailMessage>";
  old += "</xmldocument>\n";
  testsupport::WriteFile(diary_, old);
  StartProgram();
  ASSERT_TRUE(Import({PutMail("0.eml", MakeMail({.subject = "before"}))}));
  const std::string before = testsupport::ReadFile(diary_);
  ASSERT_GT(before.size(), 2 * diary::kStampTail);
  const std::vector<std::string> batch = {
      PutMail("1.eml", MakeMail({.subject = "one", .attachments = {{"a.jpg", "one a"}}})),
      PutMail("2.eml", MakeMail({.subject = "two"})),
  };
  hooks_.atBatchPoint = [](intake::BatchPoint p) {
    if (p == intake::BatchPoint::DiarySaved) throw Crash{};
  };
  EXPECT_THROW(Import(batch), Crash);
  hooks_.atBatchPoint = {};
  const fs::path recordFile = intake::BatchRecordFile(mailDir_);
  std::optional<intake::BatchRecord> record = intake::ReadBatchRecord(recordFile);
  ASSERT_TRUE(record.has_value());
  const std::string saved = testsupport::ReadFile(diary_);
  EXPECT_EQ(record->after, diary::EndIdentityOf(saved));
  record->before = diary::IdentityOf(before);
  record->after = diary::IdentityOf(saved);
  intake::WriteBatchRecord(recordFile, *record);

  StartProgram();
  EXPECT_EQ(intake::RecoverBatch(*form_, mailDir_).size(), 2u);
  EXPECT_TRUE(intake::WaitingMailFiles(mailDir_).empty());
  std::multiset<std::string> subjects;
  for (const auto& e : ReadDiary(diary_)) subjects.insert(FieldText(e, "M_Subject").value_or("?"));
  EXPECT_EQ(subjects.count("one"), 1u);
  EXPECT_EQ(subjects.count("two"), 1u);
  EXPECT_EQ(subjects.count("before"), 1u);
  EXPECT_EQ(subjects.size(), 1903u);
  EXPECT_TRUE(FilesIn(mailDir_).empty());
  EXPECT_EQ(FilesIn(attachDir_).size(), 1u);
}

}  // namespace
}  // namespace intake_test
