// The conversion's text rules and the batch record's and diary state's formats,
// without components.
#include <gtest/gtest.h>

#include <chrono>

#include "attachment.h"
#include "automation/error.h"
#include "batch_record.h"
#include "conversion.h"
#include "diary/format.h"
#include "diary_store.h"
#include "intake/program.h"
#include "mail_folder.h"
#include "recent_mail.h"
#include "report.h"
#include "state_files.h"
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

TEST(AllowList, OnlyWholeItemsMatchAndLetterCaseIsIgnoredOnBothSides) {
  const std::string allowed = AllowedText("ab@example.com,Taro.Yamada@Example.ne.jp,");
  EXPECT_TRUE(IsAllowedAddress(allowed, "Taro.Yamada@Example.ne.jp"));  // as listed
  EXPECT_TRUE(IsAllowedAddress(allowed, "taro.yamada@example.ne.jp"));
  EXPECT_TRUE(IsAllowedAddress(allowed, "TARO.YAMADA@EXAMPLE.NE.JP"));
  EXPECT_TRUE(IsAllowedAddress(allowed, "AB@example.COM"));
  EXPECT_FALSE(IsAllowedAddress(allowed, "b@example.com"));  // a proper tail of an item
  EXPECT_FALSE(IsAllowedAddress(allowed, "B@EXAMPLE.COM"));
  EXPECT_FALSE(IsAllowedAddress(allowed, "yamada@example.ne.jp"));
  EXPECT_FALSE(IsAllowedAddress(allowed, ""));  // the trailing "," gives an empty item
  EXPECT_TRUE(IsExcluded(ExclusionText("received:x-mailer"), "x-mailer"));
  EXPECT_FALSE(IsExcluded(ExclusionText("Received"), "received"));
}

TEST(BatchRecord, RoundTripsPathsWithTabsNewlinesAndPercents) {
  BatchRecord j;
  j.diary = "/site/diary 100%.xml";
  j.before = FileIdentity{123, 0xfedcba9876543210ull};
  j.after = FileIdentity{456, 42};
  j.counterAfter = 2147483647;
  j.mails = {{"/mail/a\tb.eml", true, 41, {10, 0xabc}},
             {"/mail/c\nd.eml", false, 0, {7, 1}},
             {"/mail/%41", true, 44, {0, 0}}};
  j.moves = {{0, "/unpack/x\r.jpg", "/pictures/40.x\r.jpg"}, {2, "/unpack/y", "/pictures/43.y"}};
  EXPECT_EQ(ParseBatchRecord(FormatBatchRecord(j)), j);
  j.before.reset();
  EXPECT_EQ(ParseBatchRecord(FormatBatchRecord(j)), j);
}

TEST(BatchRecord, AnythingButAWholeRecordIsRefused) {
  BatchRecord j;
  j.diary = "/d.xml";
  j.mails = {{"/m/1.eml", true, 5}};
  j.moves = {{0, "/u/a", "/p/4.a"}};
  const std::string good = FormatBatchRecord(j);
  const std::string cut = good.substr(0, good.size() - 4);  // no "end"
  std::string moveForNoMail = good;
  moveForNoMail.replace(moveForNoMail.find("move\t0"), 6, "move\t7");
  std::string badNumber = good;
  badNumber.replace(badNumber.find("entry\t5"), 7, "entry\tx");
  std::string badEscape = good;
  badEscape.replace(badEscape.find("/d.xml"), 6, "/d%zz.xml");
  for (const std::string& text : {cut, moveForNoMail, badNumber, badEscape, std::string("junk\n"),
                                  good + "mail\t/late\trejected\n"}) {
    try {
      ParseBatchRecord(text);
      ADD_FAILURE() << "taken: " << text;
    } catch (const automation::Error& e) {
      EXPECT_TRUE(e.description().starts_with("the batch record is damaged: ")) << e.description();
    }
  }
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

// The newer record names the saved file by its stamp; the older one, as
// installations have it on disk, is still read. Each kind holds only its
// own fields.
TEST(DiaryState, TheStampedRecordRoundTripsAndTheOlderOneIsStillRead) {
  const diary::FileStamp stamp{2049,
                               7340033,
                               52000000,
                               1766260000123456789,
                               1766260000223456789,
                               65536,
                               0x0123456789abcdefull};
  DiaryState s{"/site/my\tdiary.xml", {52000000, 0}, 1234, stamp};
  const std::string text = FormatDiaryState(s);
  EXPECT_EQ(text.rfind("Quillpost3 diary state 2\n", 0), 0u) << text;
  EXPECT_EQ(text.find("checksum"), std::string::npos) << text;
  EXPECT_EQ(ParseDiaryState(text), s);

  const auto older = ParseDiaryState(
      "Quillpost3 diary state 1\ndiary\t/site/diary.xml\nsize\t52000000\nchecksum\tabc\n"
      "highest\t7\nend\n");
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->identity, (FileIdentity{52000000, 0xabc}));
  EXPECT_EQ(older->highestNumber, 7);
  EXPECT_FALSE(older->stamp.has_value());

  const std::string line = "stamp\t" + diary::FormatStamp(stamp) + "\n";
  for (const std::string& broken : std::vector<std::string>{
           // a stamp in the older record, a size and checksum in the newer
           "Quillpost3 diary state 1\ndiary\t/d\n" + line + "highest\t7\nend\n",
           "Quillpost3 diary state 2\ndiary\t/d\nsize\t5\nchecksum\tabc\nhighest\t7\nend\n",
           // a damaged stamp, a missing one, a cut record
           "Quillpost3 diary state 2\ndiary\t/d\nstamp\tdev=1\nhighest\t7\nend\n",
           "Quillpost3 diary state 2\ndiary\t/d\nhighest\t7\nend\n",
           text.substr(0, text.size() - 4),
       })
    EXPECT_FALSE(ParseDiaryState(broken).has_value()) << broken;
}

TEST(PublishedName, NoActiveExtensionSurvivesAnywhereInTheName) {
  const struct {
    const char* received;
    const char* stored;
  } cases[] = {
      {"sakura.jpg", "sakura.jpg"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"no-extension", "no-extension"},
      {"index.php", "index_php.txt"},
      {"x.php.jpg", "x_php.jpg"},  // a server that maps every extension runs it
      {"index.php.txt", "index_php.txt"},
      {"page.html", "page_html.txt"},
      {"page.HTM", "page_HTM.txt"},  // case does not save it
      {"shell.phtml", "shell_phtml.txt"},
      {"a.php3", "a_php3.txt"},
      {"a.php7", "a_php7.txt"},
      {"a.phps", "a_phps.txt"},
      {"a.pht", "a_pht.txt"},
      {"a.phar", "a_phar.txt"},
      {"a.asp", "a_asp.txt"},
      {"a.aspx", "a_aspx.txt"},
      {"a.cgi", "a_cgi.txt"},
      {"a.pl", "a_pl.txt"},
      {"a.py", "a_py.txt"},
      {"a.sh", "a_sh.txt"},
      {"a.shtml", "a_shtml.txt"},
      {"a.xhtml", "a_xhtml.txt"},
      {"pic.svg", "pic_svg.txt"},
      {"a.js", "a_js.txt"},
      {"a.mjs", "a_mjs.txt"},
      {".htaccess", "_htaccess.txt"},
      {".profile", "_profile.txt"},  // any name that starts with a dot
      {"..x.jpg", "__x.jpg"},
      {"a.php.", "a_php_.txt"},  // a trailing dot is no way around it
      {"a..php", "a__php.txt"},
      // The stored name is "<number>.<name>": a bare or leading handler word
      // would follow the number's dot.
      {"php", "_php.txt"},
      {"html", "_html.txt"},
      {"svg", "_svg.txt"},
      {"shtml", "_shtml.txt"},
      {"PHP", "_PHP.txt"},
      {"php.jpg", "_php.jpg"},
      {"html.txt", "_html.txt"},
      {"readme", "readme"},
      {"a.php8", "a_php8.txt"},
      {"a.phtm", "a_phtm.txt"},
      {"a.fcgi", "a_fcgi.txt"},
      {"a.jsp", "a_jsp.txt"},
      {"a.shtm", "a_shtm.txt"},
      {"a.stm", "a_stm.txt"},
      // XML runs script in elements of the XHTML namespace.
      {"feed.xml", "feed_xml.txt"},
      {"a.xht", "a_xht.txt"},
      {"a.xhtm", "a_xhtm.txt"},
      {"a.xsl", "a_xsl.txt"},
      {"a.xslt", "a_xslt.txt"},
      {"a.rdf", "a_rdf.txt"},
      {"xml", "_xml.txt"},
  };
  for (const auto& c : cases) {
    const std::string stored = PublishedName(c.received);
    EXPECT_EQ(stored, c.stored) << c.received;
    // Whatever the table says, no part of the stored name after the number
    // may be one that a server runs or a browser renders as active.
    const std::string onDisk = diary::AttachmentText(5, stored);
    for (size_t dot = onDisk.find('.'); dot != std::string::npos; dot = onDisk.find('.', dot + 1)) {
      const size_t end = onDisk.find('.', dot + 1);
      EXPECT_FALSE(IsActiveExtension(
          onDisk.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1)))
          << onDisk;
    }
  }
}

TEST(ReceivedName, TheFormTheReceiverGivesItsFiles) {
  EXPECT_TRUE(HasReceivedName("20261220-094100-0001.eml"));
  EXPECT_TRUE(HasReceivedName("20261220-094100-12345.eml"));
  for (const char* name : {"keep.eml", "20261220-094100-001.eml", "20261220-094100-0001.txt",
                           "2026122x-094100-0001.eml", "20261220_094100-0001.eml", ""})
    EXPECT_FALSE(HasReceivedName(name)) << name;
}

TEST(InWrittenOrder, OldestFirstAndTiesKeepTheirOrder) {
  testsupport::TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  const struct {
    const char* name;
    int secondsAgo;
  } files[] = {{"b", 30}, {"a", 10}, {"c", 50}, {"tie2", 20}, {"tie1", 20}};
  std::vector<std::string> paths;
  for (const auto& f : files) {
    testsupport::WriteFile(dir / f.name, f.name);
    std::filesystem::last_write_time(dir / f.name, now - std::chrono::seconds(f.secondsAgo));
    paths.push_back((dir / f.name).string());
  }
  std::vector<std::string> names;
  for (const auto& p : InWrittenOrder(paths))
    names.push_back(std::filesystem::path(p).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "tie2", "tie1", "a"}));
}

TEST(OneLine, ControlsBecomeSpacesAndALongTextIsCutBetweenCharacters) {
  EXPECT_EQ(OneLine("a\r\nb\tc"), "a  b c");
  EXPECT_EQ(OneLine("日本語", 4), "日...");  // never half a character
  EXPECT_EQ(OneLine("short", 5), "short");
}

// What a mail may put into a journal line: nothing that a terminal obeys,
// that hides text or that turns it round. Each row is a subject as decoded.
TEST(OneLine, NoControlOrInvisibleCharacterOfAMailReachesTheLine) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* what;
    std::string text;
    std::string line;
  } rows[] = {
      {"C0 escape", "a\x1b[2Jb", "a [2Jb"},
      {"DEL",
       "a\x7f"
       "b",
       "a b"},
      {"C1 NEL U+0085",
       "a\xC2\x85"
       "b",
       "a b"},
      {"C1 CSI U+009B",
       "a\xC2\x9B"
       "31mb",
       "a 31mb"},
      {"C1 first and last", "\xC2\x80x\xC2\x9F", " x "},
      {"right-to-left override", "photo\xE2\x80\xAEgpj.exe", "photo gpj.exe"},
      {"embeddings and pop",
       "\xE2\x80\xAA"
       "a\xE2\x80\xAB"
       "b\xE2\x80\xAC",
       " a b "},
      {"isolates U+2066-U+2069",
       "\xE2\x81\xA6"
       "a\xE2\x81\xA9",
       " a "},
      {"zero width space and marks",
       "a\xE2\x80\x8B"
       "b\xE2\x80\x8F",
       "a b "},
      {"zero width joiner",
       "a\xE2\x80\x8D"
       "b",
       "a b"},
      {"byte order mark", "\xEF\xBB\xBFsubject", " subject"},
      {"Arabic letter mark U+061C",
       "a\xD8\x9C"
       "b",
       "a b"},
      {"soft hyphen",
       "a\xC2\xAD"
       "b",
       "a b"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a b c"},
      {"tag character U+E0041",
       "a\xF3\xA0\x81\x81"
       "b",
       "a b"},
      // A byte that is no UTF-8 is never written as it is: a lone 0x9B is CSI
      // to a terminal that reads eight-bit controls.
      {"lone C1 byte",
       "a\x9B"
       "31mb",
       "a" + fffd + "31mb"},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"cut short sequence at the end", "a\xE6\x97", "a" + fffd},
      // What stays as it is.
      {"Japanese and full-width", "花見 ＡＢ　①", "花見 ＡＢ　①"},
      {"accents and emoji", "café 😀", "café 😀"},
      {"private use", "\xEE\x80\x80", "\xEE\x80\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(OneLine(row.text), row.line);
  }
  // The limit is on what is written, and the cut falls between characters.
  EXPECT_EQ(OneLine(std::string(4, '\x9B'), 7), fffd + fffd + "...");
  EXPECT_EQ(OneLine("\xE2\x80\xAE"
                    "abc",
                    2),
            " a...");
}

// A rejected mail's sender and subject go through the same rule, and so
// does the whole line on standard error.
TEST(OneLine, ARejectedMailsLineShowsNoneOfItsHiddenCharacters) {
  testing::internal::CaptureStderr();
  PassReport report;
  report.Rejected("/mail/20261220-103849-0005.eml", "x\xE2\x80\xAEmoc.elpmaxe@regnarts",
                  "当選\xC2\x9B\xE2\x81\xA6のお知らせ\x9B", "not on the list");
  ReportOnStandardError("failed: \xE2\x80\xAEreason\xC2\x85with\xEF\xBB\xBFmarks");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Quillpost3: rejected 20261220-103849-0005.eml from x moc.elpmaxe@regnarts, subject "
            "\"当選  のお知らせ\xEF\xBF\xBD\": not on the list\n"
            "Quillpost3: failed:  reason with marks\n");
}

}  // namespace
}  // namespace intake
