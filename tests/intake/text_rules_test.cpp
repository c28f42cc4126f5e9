// The conversion's text rules and the journal's and diary state's formats,
// without components.
#include <gtest/gtest.h>

#include "automation/error.h"
#include "conversion.h"
#include "diary_store.h"
#include "intake/program.h"
#include "journal.h"
#include "recent_mail.h"
#include "testsupport/prefix.h"

namespace intake {
namespace {

TEST(FileNameOfPath, TakesTheLastPartAtEitherSeparatorAndCutsAtTheFirstColon) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\work\\tmp\\photo.jpg", "photo.jpg"},
      {"C:photo.jpg", "C"},  // cut before the first ":", drive letter and all
      {"/var/unpack/sakura.jpg", "sakura.jpg"},
      {"dir/sub\\mixed.png", "mixed.png"},
      {"plain.gif", "plain.gif"},
      {"a:b:c.jpg", "a"},
      {"folder/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameOfPath(c.path), c.name) << c.path;
}

TEST(BodyLineBreaks, ARunOfKBreaksBecomesHalfAsManyCrLfPairs) {
  const struct {
    const char* body;
    const char* stored;
  } cases[] = {
      {"A\r\nB\r\n\r\nC", "AB\r\nC"},  // one break vanishes, a blank line gives one pair
      {"A\nB\n\nC", "AB\r\nC"},        // LF alone counts the same
      {"A\r\n\r\n\r\nB", "A\r\nB"},    // three breaks: one pair, the rest dropped
      {"A\n\n\n\nB", "A\r\n\r\nB"},   {"A\rB", "AB"},  // a CR alone is deleted
      {"\r\n\r\nA\r\n", "\r\nA"},     {"", ""},       {"no breaks", "no breaks"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertBodyLineBreaks(c.body), c.stored) << c.body;
}

TEST(MailItems, SplitAtTheFirstColonAndTrimOnlySpaces) {
  auto item = SplitItem(" Subject : a:b ");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, " Subject ");
  EXPECT_EQ(item->value, " a:b ");  // values stay as split
  EXPECT_EQ(TrimSpaces(item->name), "Subject");
  EXPECT_EQ(TrimSpaces("\tx "), "\tx");
  EXPECT_FALSE(SplitItem("no colon here"));
}

TEST(AllowList, OnlyWholeItemsMatchAndCaseCounts) {
  const std::string allowed = AllowedText("ab@example.com,writer@example.com,");
  EXPECT_TRUE(IsAllowedAddress(allowed, "writer@example.com"));
  EXPECT_FALSE(IsAllowedAddress(allowed, "b@example.com"));  // a proper tail of an item
  EXPECT_FALSE(IsAllowedAddress(allowed, "Writer@example.com"));
  EXPECT_FALSE(IsAllowedAddress(allowed, ""));  // the trailing "," gives an empty item
  EXPECT_TRUE(IsExcluded(ExclusionText("received:x-mailer"), "x-mailer"));
  EXPECT_FALSE(IsExcluded(ExclusionText("Received"), "received"));
}

TEST(Journal, RoundTripsPathsWithTabsNewlinesAndPercents) {
  Journal j;
  j.diary = "/site/diary 100%.xml";
  j.before = FileIdentity{123, 0xfedcba9876543210ull};
  j.after = FileIdentity{456, 42};
  j.counterAfter = 2147483647;
  j.mails = {{"/mail/a\tb.eml", true, 41, {10, 0xabc}},
             {"/mail/c\nd.eml", false, 0, {7, 1}},
             {"/mail/%41", true, 44, {0, 0}}};
  j.moves = {{0, "/unpack/x\r.jpg", "/pictures/40.x\r.jpg"}, {2, "/unpack/y", "/pictures/43.y"}};
  EXPECT_EQ(ParseJournal(FormatJournal(j)), j);
  j.before.reset();
  EXPECT_EQ(ParseJournal(FormatJournal(j)), j);
}

TEST(Journal, AnythingButAWholeJournalIsRefused) {
  Journal j;
  j.diary = "/d.xml";
  j.mails = {{"/m/1.eml", true, 5}};
  j.moves = {{0, "/u/a", "/p/4.a"}};
  const std::string good = FormatJournal(j);
  const std::string cut = good.substr(0, good.size() - 4);  // no "end"
  std::string moveForNoMail = good;
  moveForNoMail.replace(moveForNoMail.find("move\t0"), 6, "move\t7");
  std::string badNumber = good;
  badNumber.replace(badNumber.find("entry\t5"), 7, "entry\tx");
  for (const std::string& text :
       {cut, moveForNoMail, badNumber, std::string("junk\n"), good + "mail\t/late\trejected\n"})
    EXPECT_THROW(ParseJournal(text), automation::Error) << text;
}

TEST(RecentMail, RemembersTheLatestAcrossASaveAndForgetsTheOldest) {
  testsupport::TempDir dir;
  RecentMail r;
  for (uint64_t i = 0; i <= RecentMail::kRemembered; ++i) r.Add({100 + i, i * 7919});
  r.Save(dir / "recent");
  RecentMail back = RecentMail::Load(dir / "recent");
  EXPECT_FALSE(back.Contains({100, 0}));  // the oldest made room
  EXPECT_TRUE(back.Contains({101, 7919}));
  EXPECT_TRUE(back.Contains({100 + RecentMail::kRemembered, RecentMail::kRemembered * 7919}));
  EXPECT_FALSE(back.Contains({101, 7918}));
  EXPECT_FALSE(RecentMail::Load(dir / "absent").Contains({101, 7919}));
}

TEST(DiaryState, RoundTripsAndRefusesOtherTexts) {
  DiaryState s{"/site/diary.xml", {52000000, 0x1234abcdull}, 99};
  EXPECT_EQ(ParseDiaryState(FormatDiaryState(s)), s);
  EXPECT_FALSE(ParseDiaryState(""));
  EXPECT_FALSE(ParseDiaryState(FormatDiaryState(s).substr(0, 40)));
}

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";

TEST(Splice, PutsTheNewEntriesBeforeTheRootsEnd) {
  const std::string entry = "<MailMessage><MailID>5</MailID></MailMessage>";
  const std::string rendered = std::string(kDecl) + "<xmldocument>" + entry + "</xmldocument>\n";
  const struct {
    std::string old;
    std::optional<std::string> result;
  } cases[] = {
      {std::string(kDecl) + "<xmldocument><MailMessage/></xmldocument>\n",
       std::string(kDecl) + "<xmldocument><MailMessage/>" + entry + "</xmldocument>\n"},
      // An empty root is written self-closed.
      {std::string(kDecl) + "<xmldocument/>\n",
       std::string(kDecl) + "<xmldocument>" + entry + "</xmldocument>\n"},
      // Another declaration (another encoding): never spliced.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmldocument/>\n", std::nullopt},
      // Another root, or something behind the root: loaded whole instead.
      {std::string(kDecl) + "<diary></diary>\n", std::nullopt},
      {std::string(kDecl) + "<xmldocument></xmldocument>\n<!-- x -->\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SpliceEntries(c.old, rendered), c.result) << c.old;
  // A batch without entries leaves the bytes as they are.
  const std::string same = std::string(kDecl) + "<xmldocument><MailMessage/></xmldocument>\n";
  EXPECT_EQ(SpliceEntries(same, std::string(kDecl) + "<xmldocument/>\n"), same);
}

TEST(DiaryNumbers, TheHighestMailIdOrAttachmentNumberCounts) {
  const std::string text =
      "<xmldocument><MailMessage><M_file originPath=\"a.jpg\">120.a.jpg</M_file>"
      "<M_Subject>&lt;MailID&gt;999&lt;/MailID&gt;</M_Subject><MailID>121</MailID></MailMessage>"
      "<MailMessage><MailID>7</MailID></MailMessage></xmldocument>";
  EXPECT_EQ(HighestNumberIn(text), 121);
  EXPECT_EQ(HighestNumberIn("<M_file originPath=\"b\">300.b</M_file><MailID>12</MailID>"), 300);
  EXPECT_EQ(HighestNumberIn("<xmldocument/>"), -1);
  EXPECT_TRUE(HoldsMailId(text, 7));
  EXPECT_FALSE(HoldsMailId(text, 999));  // escaped text is no entry
  EXPECT_FALSE(HoldsMailId(text, 12));
}

TEST(Checksum, EveryByteCounts) {
  std::string a(1000, 'x');
  const uint64_t base = Checksum64(a);
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{998}, size_t{999}}) {
    std::string b = a;
    b[pos] = 'y';
    EXPECT_NE(Checksum64(b), base) << pos;
  }
  EXPECT_NE(Checksum64(a.substr(0, 999)), base);
}

}  // namespace
}  // namespace intake
