// The quick reading of a diary held against the full parse: for every
// diary, the feed made the quick way is the feed the full parse makes, byte
// for byte, or both fail with the same error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "activex.h"
#include "automation/create.h"
#include "automation/error.h"
#include "diary/reader.h"
#include "diary_files.h"
#include "scan.h"
#include "testsupport/prefix.h"
#include "xml/text.h"

namespace {

using automation::Variant;
using diarytest::Entry;

// It names Shift_JIS, so whatever follows it has to be in that encoding: the rows pass it through
// Sjis together with the text, and diaries in UTF-8 write a declaration of their own.
const std::string kDecl = "<?xml version='1.0' encoding='Shift_JIS'?>";

// The literals in this source are UTF-8. Converting them here makes lengths and offsets taken from
// the result count bytes of the file, where a kanji such as 花 takes two.
std::string Sjis(const std::string& utf8) { return xml::EncodeDocument(utf8, "Shift_JIS"); }

// Entries 0..count-1 with Japanese subjects, as the conversion writes them.
std::string Numbered(int count, int from = 0) {
  // Entry i is the same text whatever range it is asked for in, so Numbered(6) followed by
  // Numbered(6, 6) equals Numbered(12). Tests use this to append entries and to look one up again
  // by its bytes.
  std::string out;
  const char* subjects[] = {"花見の記録", "夜桜と月", "梅雨入り & 紫陽花", "「夏祭り」の準備"};
  // Subject, date and id all follow from i: entry 17 gets subject 17 % 4 = 1, the date 2008/6/18
  // and the id 35. Days stop at 28, so the date exists in whichever month it falls, and the odd
  // ids do not repeat.
  for (int i = from; i < from + count; ++i)
    out +=
        Entry(std::string(subjects[i % 4]) + " 第" + std::to_string(i) + "回",
              "2008/" + std::to_string(i % 12 + 1) + "/" + std::to_string(i % 28 + 1) + " 21:05:33",
              std::to_string(2 * i + 1));
  return out;
}

// A whole diary in Shift_JIS around the given entries (UTF-8 text).
std::string Doc(const std::string& entries) {
  // The whole text is converted in one go, so this suits well-encoded content. Bytes that are
  // wrong on purpose have to go through DocWithBytes or be appended to the result.
  return Sjis(kDecl + "<xmldocument>" + entries + "</xmldocument>");
}
// The same with raw bytes between the older and the newer entries.
std::string DocWithBytes(const std::string& bytes) {
  // The bytes join after the conversion of both halves, so a broken pair or a stray lead byte
  // reaches the file unchanged. With six entries on either side, the spot lies outside the newest
  // three that the table test keeps.
  return Sjis(kDecl + "<xmldocument>" + Numbered(6)) + bytes +
         Sjis(Numbered(6, 6) + "</xmldocument>");
}
// The same with a piece of markup in an old entry (index 1 of 12).
std::string OldEntryWith(const std::string& piece) {
  // Entry 0 comes before the piece and entries 2 to 11 after it, twelve in all. A scan that keeps
  // three does not keep this entry, so refusing the diary shows that the older entries are checked
  // too.
  return Doc(Numbered(1) + "<MailMessage>" + piece +
             "<M_Subject>s</M_Subject><M_Date>2008/1/1 1:00:00</M_Date><MailID>9</MailID>"
             "</MailMessage>" +
             Numbered(10, 2));
}

// Runs the scan alone, from the start of the file and with no checkpoint. The block argument sets
// how much one read takes, which lets a test put the ends of reads where it wants them.
std::optional<diary::DiaryShape> ScanFile(const std::filesystem::path& path, size_t keep,
                                          size_t block) {
  int fd = ::open(path.c_str(), O_RDONLY);
  // A missing file throws instead of returning nullopt, because nullopt is the scan's answer for a
  // diary it leaves to the full parse, and many rows expect exactly that.
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  auto shape = diary::ScanPlainDiary(fd, keep, block);
  ::close(fd);
  // The ranges in the shape are plain offsets into the file, so they remain usable after the
  // descriptor is closed.
  return shape;
}

// What one run of the feed left behind. On success feed is set and code and error keep their
// defaults; on failure it is the reverse. Two outcomes can therefore be compared field by field
// without asking first which case applies.
struct Outcome {
  bool ok = false;
  std::string feed;
  int32_t code = 0;
  std::string error;
};

// Holds one diary in a temporary directory and makes its feed both ways. The test framework builds
// a new fixture for each test, so no checkpoint passes from one test to the next, but within a
// test the checkpoint stays between calls unless the test removes it.
class FeedFast : public ::testing::Test {
 protected:
  std::filesystem::path diary() const { return dir_ / "diary.xml"; }

  // Both ways get the same arguments except for fullParse, so a difference in the outcome can come
  // only from how the diary was read or from state left by an earlier call.
  Outcome Make(bool fullParse, const Variant& max) {
    // The feed of the previous call has to go first. Otherwise a run that wrote nothing would be
    // compared by the file its predecessor left.
    std::filesystem::remove(dir_ / "rss.xml");
    Outcome o;
    // Just the library's own error counts as an outcome to compare. An exception of another type
    // leaves this method and fails the test.
    try {
      quillpostdll::CreateRSSFile2(Variant((dir_ / "rss.xml").string()), Variant(diary().string()),
                                   Variant("花見日記"), Variant("http://diary.example.jp/view.asp"),
                                   Variant("M_"), max, {.fullParse = fullParse});
      o.ok = true;
      o.feed = testsupport::ReadFile(dir_ / "rss.xml");
    } catch (const automation::Error& e) {
      o.code = e.code();
      o.error = e.description();
    }
    return o;
  }

  // Both ways on the diary as it is now, for the list maximum `max`.
  void ExpectSame(const Variant& max, const std::string& why) {
    // The quick way runs first, so it meets the checkpoint as the test or the previous call left
    // it. When a test calls this for several maxima in a row, the later quick readings can start
    // from what the earlier ones stored.
    Outcome quick = Make(false, max), full = Make(true, max);
    // All four fields are compared even after a mismatch, since EXPECT goes on. When one way fails
    // and the other does not, the message shows both error texts, and the empty one marks the way
    // that succeeded.
    EXPECT_EQ(quick.ok, full.ok) << why << ", n " << max.ToText() << ": " << quick.error << " | "
                                 << full.error;
    EXPECT_EQ(quick.feed, full.feed) << why << ", n " << max.ToText();
    EXPECT_EQ(quick.code, full.code) << why << ", n " << max.ToText();
    EXPECT_EQ(quick.error, full.error) << why << ", n " << max.ToText();
  }

  // ExpectSame would also pass if the quick way handed every diary to the full parse. Asking the
  // quick reader directly shows whether it accepted the diary itself.
  bool TakesQuickWay(size_t keep) {
    return diary::ReadPlainDiary(diary().string(), "M_", keep).has_value();
  }

  // Where the feed keeps how far its last reading of the diary got.
  std::filesystem::path checkpoint() const { return prefix_.path() / "Quillpost3.feed-scan"; }
  // Gives nullopt both when there is no checkpoint file and when the file is refused. The diary's
  // path goes in as well, because a checkpoint is good for the one diary it names.
  std::optional<diary::ScanCheckpoint> Checkpoint() const {
    if (!std::filesystem::exists(checkpoint())) return std::nullopt;
    return diary::ParseCheckpoint(testsupport::ReadFile(checkpoint()), diary().string());
  }

  // The checkpoint lives under this prefix and not beside the diary, so rewriting the diary in
  // dir_ leaves it in place. The tests of a changed diary depend on that.
  testsupport::TempPrefix prefix_;
  testsupport::TempDir dir_;
};

// Each row goes through two checks: whether the quick reader accepts the diary, and whether the
// feed or error agrees with the full parse. The second matters for refused rows too, because there
// the quick way has to end in the full parse's result.
TEST_F(FeedFast, SameFeedOrSameErrorAsTheFullParse) {
  // The shift gives 2,097,152 bytes of body text.
  std::string bigBody(2 << 20, 'x');  // a text longer than one read
  std::string deep, deepEnd;
  // The end tags match the 250 start tags, so the markup is well formed and the row is refused for
  // its depth alone.
  for (int i = 0; i < 250; ++i) deep += "<d>", deepEnd += "</d>";
  std::string manyAttributes;
  // The names run from a0 to a99 without a repeat. The refusal therefore comes from the number of
  // attributes, not from the rule against giving one twice, which has its own row.
  for (int i = 0; i < 100; ++i)
    manyAttributes += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  const std::string good = Numbered(3);
  // When the scan learns to accept another construct, or stops accepting one, the row's quick flag
  // has to change with it. The comparison with the full parse must hold either way.
  struct Row {
    const char* why;
    std::string bytes;
    bool quick;  // whether the scan vouches for it
  } rows[] = {
      {"our own shape, Japanese subjects", Doc(Numbered(12)), true},
      {"as the document layer saves it",
       Sjis("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument>" + Numbered(12) +
            "</xmldocument>\n"),
       true},
      {"one entry", Doc(Numbered(1)), true},
      {"an empty root", Sjis(kDecl + "<xmldocument/>"), true},
      {"an empty root with an end tag", Sjis(kDecl + "<xmldocument></xmldocument>"), true},
      {"attribute values holding > and /",
       Doc(Numbered(2) +
           "<MailMessage><M_Subject>写真</M_Subject><M_Date>2008/5/5 5:05:05</M_Date>"
           "<M_file originPath=\"a>b/c.jpg\">3.a>b/c.jpg</M_file>"
           "<M_file originPath='/x/>\"y\"' kind = \"p/>\">4.y</M_file><MailID>5</MailID>"
           "</MailMessage>" +
           Numbered(2, 3)),
       true},
      {"entities and character references",
       Doc(Numbered(2) +
           "<MailMessage><M_Subject>a &amp; b &lt;c&gt; &quot;q&quot; &apos;s&apos; "
           "&#x3042;&#12354;&#x1F600;&#9;</M_Subject><M_Date>2008/5/5 5:05:05</M_Date>"
           "<MailID>&#55;</MailID></MailMessage>" +
           Numbered(3, 3)),
       true},
      {"half-width kana, NEC and IBM characters, user-defined area",
       Doc(Numbered(1) + Entry("ｶﾀｶﾅ ①㈱Ⅻ 髙﨑 \uE000", "2008/5/5 5:05:05", "3") + Numbered(4, 2)),
       true},
      {"white space between entries and inside tags",
       Sjis(kDecl + "\r\n<xmldocument>\n\t" + Numbered(2) +
            "\r\n  <MailMessage\n><M_Subject\t>x</M_Subject\r\n><M_Date >2008/1/1 1:00:00"
            "</M_Date><MailID>3</MailID></MailMessage >\n" +
            Numbered(2, 4) + "\n</xmldocument>\n\n"),
       true},
      {"self-closing entries and fields",
       Doc("<MailMessage/>" + Numbered(2) + "<MailMessage><M_body/></MailMessage><MailMessage/>"),
       true},
      {"a root with an attribute",
       Sjis(kDecl + "<xmldocument kind=\"diary\">" + good + "</xmldocument>"), true},
      {"CR LF in bodies",
       Doc(Numbered(1) + "<MailMessage><M_body>一行目&#13;\n二行目\r\n三</M_body><M_Subject>s"
                         "</M_Subject><M_Date>2008/1/1 1:00:00</M_Date><MailID>3</MailID>"
                         "</MailMessage>"),
       true},
      {"line ends and references in the listed fields",
       Doc(Numbered(1) + "<MailMessage><M_Subject>一\r\n二\r三&#13;\n四 &#x20;</M_Subject>"
                         "<M_Date>\n2008/1/1 1:00:00\r\n</M_Date><MailID> 3 </MailID>"
                         "</MailMessage>"),
       true},
      {"white space in front of a node, and white space alone",
       Doc(Numbered(2) + "<MailMessage><M_Subject>  </M_Subject><M_Date>2008/1/1 1:00:00</M_Date>"
                         "<MailID>4</MailID></MailMessage>"
                         "<MailMessage><M_Subject> \r\n<b>x</b></M_Subject></MailMessage>"
                         "<MailMessage><M_Subject>a<b>x</b>c</M_Subject><M_Date>2008/2/1 1:00:00"
                         "</M_Date><MailID x='>'>5</MailID></MailMessage>"
                         "<MailMessage><M_Subject>&#32;<b/></M_Subject></MailMessage>"),
       true},
      {"listed entries the feed fails on",
       Doc(Numbered(3) + "<MailMessage><M_Subject/></MailMessage>" +
           "<MailMessage><M_Subject><b>x</b></M_Subject></MailMessage>" + Entry("a", "", "7")),
       true},
      {"an old entry the feed would fail on",
       Doc("<MailMessage><M_Subject/></MailMessage>" + Entry("a", "2008 1 1", "1") + Numbered(6)),
       true},
      {"the encoding named otherwise",
       Sjis("<?xml version=\"1.0\" encoding=\"sjis\" standalone='yes'?><xmldocument>" + good +
            "</xmldocument>"),
       true},
      {"a UTF-8 diary",
       "<?xml version='1.0' encoding='UTF-8'?><xmldocument>" + Numbered(5) +
           Entry("😀 ①", "2008/5/5 5:05:05", "99") + "</xmldocument>",
       true},
      {"a text longer than one read",
       Doc(Numbered(2) + "<MailMessage><M_body>" + bigBody + "</M_body></MailMessage>" +
           Numbered(2, 2)),
       true},
      {"many reads, tags and characters cut by their ends", Doc(Numbered(5000)), true},

      // The scan leaves these to the full parse.
      {"a comment in an old entry", OldEntryWith("<!--note-->"), false},
      {"a comment under the root", Doc(good + "<!--note-->" + good), false},
      {"a comment after the root", Doc(good) + "<!--end-->", false},
      {"a CDATA section", OldEntryWith("<M_body><![CDATA[a<b]]></M_body>"), false},
      {"a document type with an entity",
       Sjis(kDecl + "<!DOCTYPE xmldocument [<!ENTITY who \"花子\">]><xmldocument>" + good +
            Entry("&who;", "2008/5/5 5:05:05", "9") + "</xmldocument>"),
       false},
      {"a processing instruction inside", OldEntryWith("<?note x?>"), false},
      {"a processing instruction before the root",
       Sjis(kDecl + "<?style x?><xmldocument>" + good + "</xmldocument>"), false},
      {"text straight under the root", Doc(Numbered(2) + "stray" + Numbered(3, 2)), false},
      {"white space only under the root", Sjis(kDecl + "<xmldocument>\n</xmldocument>"), false},
      {"a namespace prefix", OldEntryWith("<p:M_body xmlns:p=\"urn:x\">b</p:M_body>"), false},
      {"a default namespace on the root",
       Sjis(kDecl + "<xmldocument xmlns=\"urn:x\">" + good + "</xmldocument>"), false},
      {"no declaration", Sjis("<xmldocument>" + good + "</xmldocument>"), false},
      {"a byte-order mark",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><xmldocument>" + good + "</xmldocument>",
       false},
      {"version 1.1",
       Sjis("<?xml version='1.1' encoding='Shift_JIS'?><xmldocument>" + good + "</xmldocument>"),
       false},
      {"nested deeper than the scan looks", OldEntryWith(deep + deepEnd), false},
      {"more attributes than the scan compares", OldEntryWith("<M_file" + manyAttributes + "/>"),
       false},
      {"mismatched tags in an old entry", OldEntryWith("<M_body>b</M_Bdy>"), false},
      {"mismatched tags in the newest entry",
       Doc(Numbered(4) + "<MailMessage><M_Subject>a</M_Date></MailMessage>"), false},
      {"an entry left open", Doc(Numbered(3) + "<MailMessage>"), false},
      {"truncated in an entry", Doc(Numbered(8)).substr(0, Doc(Numbered(8)).size() / 2), false},
      {"truncated in a tag", Sjis(kDecl + "<xmldocument>" + good + "<MailMess"), false},
      {"truncated after a lead byte", Sjis(kDecl + "<xmldocument>" + good) + "\x82", false},
      {"an empty file", "", false},
      {"a declaration only", Sjis(kDecl), false},
      {"bytes that are not code page 932", DocWithBytes("<MailMessage>\x85\x40</MailMessage>"),
       false},
      {"a lead byte before <", DocWithBytes("<MailMessage>\x82</MailMessage>"), false},
      {"single bytes code page 932 lacks", DocWithBytes("<MailMessage>\x80\xA0\xFD</MailMessage>"),
       false},
      {"a control character", DocWithBytes("<MailMessage>a\x01</MailMessage>"), false},
      {"an entity nobody declared", OldEntryWith("<M_body>&nbsp;</M_body>"), false},
      {"a reference to no character", OldEntryWith("<M_body>&#0;</M_body>"), false},
      {"a reference to a surrogate", OldEntryWith("<M_body>&#xD800;</M_body>"), false},
      {"a reference beyond Unicode", OldEntryWith("<M_body>&#x110000;</M_body>"), false},
      {"a bare ampersand", OldEntryWith("<M_body>a & b</M_body>"), false},
      {"]]> in a text", OldEntryWith("<M_body>a]]>b</M_body>"), false},
      {"an attribute given twice", OldEntryWith("<M_file a=\"1\" a=\"2\">f</M_file>"), false},
      {"< in an attribute value", OldEntryWith("<M_file a=\"x<y\">f</M_file>"), false},
      {"attributes without a space between", OldEntryWith("<M_file a=\"1\"b=\"2\">f</M_file>"),
       false},
      {"an attribute without quotes", OldEntryWith("<M_file a=1>f</M_file>"), false},
      {"a name with a non-ASCII letter", OldEntryWith("<M_件名>f</M_件名>"), false},
      {"a name that starts with a digit", OldEntryWith("<1x>f</1x>"), false},
      {"UTF-8 that is not",
       "<?xml version='1.0' encoding='UTF-8'?><xmldocument>" + good +
           "<MailMessage>\xC0\xAF \xED\xA0\x80</MailMessage></xmldocument>",
       false},
      {"an encoding the scan does not know",
       "<?xml version='1.0' encoding='ISO-8859-1'?><xmldocument>" + good + "</xmldocument>", false},
      {"something after the root", Doc(good) + "junk", false},
      {"a second root", Doc(good) + "<xmldocument/>", false},
  };
  // The list maximum arrives as a variant, so the values cover text and a real integer, zero, a
  // negative number, a word that is no number, and 100, which is more than most rows have entries.
  const Variant maxima[] = {Variant("0"),   Variant("1"),  Variant("2"),   Variant("5"),
                            Variant("100"), Variant("-3"), Variant("abc"), Variant(int32_t{15})};
  // The checkpoint is not removed between rows, so a row can meet one made for an earlier row's
  // diary at the same path. The feed must come out right in spite of it.
  for (const auto& r : rows) {
    testsupport::WriteFile(diary(), r.bytes);
    // Three entries are kept, fewer than most accepted rows hold, so the scan has to judge entries
    // whose ranges it then drops.
    EXPECT_EQ(TakesQuickWay(3), r.quick) << r.why;
    for (const auto& max : maxima) ExpectSame(max, r.why);
  }
}

// Checks the offsets themselves, which a comparison of feeds would show only indirectly. The
// entries include a self-closing one and one with a > inside an attribute value, where looking for
// the next > would end the tag too early.
TEST_F(FeedFast, ScanKeepsTheRangesOfTheNewestEntries) {
  const std::string entries[] = {Entry("a", "2008/1/1 1:00:00", "1"), "<MailMessage/>",
                                 Entry("花", "2008/1/2 1:00:00", "2"),
                                 "<MailMessage x='>'><M_Subject>c</M_Subject></MailMessage>"};
  // White space stands before the root, around the entries and after the end. None of it may slip
  // into a range, and it shifts the offsets, so a range counted from the wrong place picks out the
  // wrong text.
  std::string text = Sjis(kDecl + "\n<xmldocument>");
  std::vector<std::string> encoded;
  for (const auto& e : entries) {
    encoded.push_back(Sjis(e));
    text += "\n  " + encoded.back();
  }
  text += "\n</xmldocument>\n";
  testsupport::WriteFile(diary(), text);
  // The block of 1,048,576 bytes is larger than the file, so this is the answer of a single read.
  // Four entries with three to keep means that the first has to be dropped.
  auto shape = ScanFile(diary(), 3, 1 << 20);
  ASSERT_TRUE(shape);
  // The count covers the dropped entry as well; it is not the number of ranges kept.
  EXPECT_EQ(shape->count, 4);
  EXPECT_EQ(shape->rootName, "xmldocument");
  // rootTagEnd is the offset just behind the root's start tag, counted from the first byte of the
  // file, so the declaration and the line end before the root are part of it.
  EXPECT_EQ(text.substr(0, static_cast<size_t>(shape->rootTagEnd)),
            Sjis(kDecl + "\n<xmldocument>"));
  ASSERT_EQ(shape->newest.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = shape->newest[i];
    // Ranges are half open and stand in file order, oldest kept entry first. Here newest[0] must
    // cut out encoded[1], the self-closing entry of 14 bytes, and newest[2] the last entry.
    EXPECT_EQ(text.substr(static_cast<size_t>(r.begin), static_cast<size_t>(r.end - r.begin)),
              encoded[i + 1]);
  }
}

// A feed of the newest entries reads only what the diary gained since the
// last one: the bytes before the point where that reading stopped are
// checked by their checksum, and any change to them sends the reading back
// to the start. Whatever happened to the file, the feed (or the error) is
// the full parse's.
TEST_F(FeedFast, AReadingPicksUpWhereTheLastStoppedOnlyOverTheSameBytes) {
  const std::string base = Doc(Numbered(300));
  // The place right before the root's end tag is where a checkpoint of the base diary is expected
  // to stop. New entries are inserted there, so the bytes in front of it stay as they were.
  const size_t end = base.rfind(Sjis("</xmldocument>"));
  auto grown = [&](const std::string& entries) {
    return base.substr(0, end) + Sjis(entries) + base.substr(end);
  };
  // The same number of bytes, one of them changed, before the checkpoint.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    // The search runs on encoded bytes, so the sought text is converted first. It has to occur in
    // the base diary: Numbered gives entry 5 the subject 夜桜と月, which is why the row with the
    // misspelt tag names the two together.
    const size_t at = text.find(Sjis(from));
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, Sjis(from).size(), Sjis(to));
    // Equal length keeps the later offsets true, so the file's size cannot give the change away
    // and the checksum has to. The comment row is cut to fit: a space, 第, 33 and 回 make 1 + 2 + 2
    // + 2 = 7 bytes, as many as the empty comment that replaces them.
    EXPECT_EQ(text.size(), base.size()) << to;
    return text;
  };
  // A changed subject still counts 300 entries, since a new reading from the start accepts the
  // diary. A misspelt start tag or a comment gives 0, since that new reading refuses it.
  struct Row {
    const char* why;
    std::string bytes;
    int64_t count;  // the entries the new checkpoint counts; 0: none is left
  } rows[] = {
      {"unchanged", base, 300},
      {"two entries more", grown(Numbered(2, 300)), 302},
      {"three hundred entries more", grown(Numbered(300, 300)), 600},
      {"white space and an entry more", grown("\n " + Numbered(1, 300) + "\n"), 301},
      {"an old subject changed", edited("第17回", "第71回"), 300},
      {"an old entry broken", edited("<M_Subject>夜桜と月 第5回", "<M_Subjekt>夜桜と月 第5回"), 0},
      {"an old entry holding a comment", edited(" 第33回", "<!---->"), 0},
      {"cut short before the point", base.substr(0, end / 2), 0},
      {"entries taken away", Doc(Numbered(290)), 290},
      {"another diary", Doc(Numbered(3, 1000)), 3},
      {"an entry more the scan does not vouch for", grown("<MailMessage><!--x--></MailMessage>"),
       0},
      {"an entry more left open", grown("<MailMessage>"), 0},
  };
  // The lists asked for are both much shorter and longer than the 300 entries of the base diary,
  // so the quick way also has to answer when the checkpoint's own ranges may not be enough.
  const Variant maxima[] = {Variant("15"), Variant("1"), Variant("299"), Variant("1000"),
                            Variant("abc")};
  for (const auto& r : rows) {
    // The reading before: the whole of the base diary, which it vouches for.
    testsupport::WriteFile(diary(), base);
    // Without this, the first reading of a row would meet the checkpoint of the row before, and
    // the starting state would depend on the order of the table.
    std::filesystem::remove(checkpoint());
    ASSERT_TRUE(Make(false, Variant("15")).ok);
    auto before = Checkpoint();
    ASSERT_TRUE(before) << r.why;
    EXPECT_EQ(before->count, 300);
    // Stopping in front of the end tag and not at the end of the file is what lets a grown diary
    // keep the same first bytes, and with them a valid checkpoint.
    EXPECT_EQ(before->offset, static_cast<int64_t>(end));
    // The feed asked for 15 entries, yet the checkpoint holds its own fixed number of ranges,
    // whatever the list maximum was.
    EXPECT_EQ(before->newest.size(), diary::kCheckpointRanges);

    // The diary changes while the checkpoint from the base stays, which is the state under test.
    testsupport::WriteFile(diary(), r.bytes);
    for (const auto& max : maxima) ExpectSame(max, r.why);
    // Read after all five maxima, so it also shows that the later readings did not spoil what an
    // earlier one stored.
    auto after = Checkpoint();
    if (r.count == 0) {
      // The diary as it is now has no checkpoint: the old one stays, and
      // the file does not begin with its bytes.
      EXPECT_EQ(after, before) << r.why;
    } else {
      ASSERT_TRUE(after) << r.why;
      EXPECT_EQ(after->count, r.count) << r.why;
      // The checksum is worked out again over the new file's bytes from 0 up to the offset. An old
      // checksum stored with a new offset, or the reverse, would fail here.
      EXPECT_EQ(after->checksum, diary::Checksum64(std::string_view(r.bytes).substr(
                                     0, static_cast<size_t>(after->offset))))
          << r.why;
    }
  }
}

// The checksum is what the shortcut rests on: a checkpoint is trusted for
// exactly the bytes it vouches for, and not for one that differs.
TEST_F(FeedFast, ACheckpointVouchesForTheBytesBeforeItAndNoOthers) {
  // The first entry holds a comment, which a scan from the start leaves to
  // the full parse.
  const std::string text = OldEntryWith("<!--note-->");
  testsupport::WriteFile(diary(), text);
  // This makes the rest of the test conclusive: a scan from the start refuses the text, so a later
  // success can only mean that it began behind the comment.
  ASSERT_FALSE(ScanFile(diary(), 4, 1 << 20));
  const std::string third = Sjis(Numbered(1, 2));
  // The offset lies right behind the entry of index 2, the third in the file. The comment sits in
  // the second, inside the bytes the checkpoint covers.
  const size_t offset = text.find(third) + third.size();
  // The checksum really is that of the first bytes, so the scan has no ground to refuse it. Three
  // entries are counted but one range is given, so a checkpoint may know fewer ranges than
  // entries.
  diary::ScanCheckpoint forged{
      static_cast<int64_t>(offset),
      diary::Checksum64(std::string_view(text).substr(0, offset)),
      true,
      "xmldocument",
      static_cast<int64_t>(Sjis(kDecl + "<xmldocument>").size()),
      3,
      {{static_cast<int64_t>(offset - third.size()), static_cast<int64_t>(offset)}}};
  // Reads of 7 bytes make the scan cross many read ends after it resumes. The returned pair holds
  // the shape, empty when the diary is refused, and the checkpoint the scan fills in for the next
  // reading.
  auto scanFrom = [&](const diary::ScanCheckpoint& from) {
    int fd = ::open(diary().c_str(), O_RDONLY);
    diary::ScanCheckpoint reached;
    auto shape = diary::ScanPlainDiary(fd, 4, 7, {&from, &reached});
    ::close(fd);
    return std::make_pair(shape, reached);
  };
  auto [shape, reached] = scanFrom(forged);
  ASSERT_TRUE(shape);
  // Three entries come from the checkpoint and nine are read behind it. Of the ten known ranges
  // the shape keeps the four asked for, while the new checkpoint below keeps all ten.
  EXPECT_EQ(shape->count, 12);
  ASSERT_EQ(shape->newest.size(), 4u);
  EXPECT_EQ(reached.count, 12);
  EXPECT_EQ(reached.offset, static_cast<int64_t>(text.rfind(Sjis("</xmldocument>"))));
  EXPECT_EQ(reached.newest.size(), 10u);  // the one it was given and those behind it

  diary::ScanCheckpoint wrong = forged;
  // With a wrong checksum the scan has to go back to the start, where it meets the comment and
  // gives up. A result here would mean that the checkpoint was believed unchecked.
  ++wrong.checksum;
  EXPECT_FALSE(scanFrom(wrong).first);
  wrong = forged;
  // One byte less leaves the last > of the third entry outside, so the stored checksum no longer
  // fits the bytes before the offset.
  wrong.offset -= 1;
  EXPECT_FALSE(scanFrom(wrong).first);
}

TEST_F(FeedFast, ACheckpointFileThatIsNotExactlyOneIsIgnored) {
  // The values fit together, with the last range ending at the offset 1234, so the text made from
  // them is a valid starting point for the damage below.
  const diary::ScanCheckpoint c{1234, 0xfedcba9876543210ull,    true, "xmldocument", 60,
                                7,    {{100, 200}, {210, 1234}}};
  const std::string text = diary::FormatCheckpoint("/srv/diary.xml", c);
  EXPECT_EQ(diary::ParseCheckpoint(text, "/srv/diary.xml"), c);
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    // If the sought text is not there, find gives npos and replace throws, so a change of the
    // format shows up as a failure and not as a row that damages nothing.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The first row is the undamaged text, which must be refused for the path alone; the loop
  // therefore starts at 1. A text that lacks just its last line end is refused too, as it could be
  // a file that was not written to the end.
  const std::pair<const char*, std::string> rows[] = {
      {"another diary", text},
      {"a digit changed", changed("1234\n", "1235\n")},
      {"the last line cut", text.substr(0, text.size() - 3)},
      {"no line end at the end", text.substr(0, text.size() - 1)},
      {"empty", ""},
      {"another header", changed("scan 1", "scan 2")},
  };
  EXPECT_FALSE(diary::ParseCheckpoint(rows[0].second, "/srv/other.xml"));
  for (size_t i = 1; i < std::size(rows); ++i)
    EXPECT_FALSE(diary::ParseCheckpoint(rows[i].second, "/srv/diary.xml")) << rows[i].first;

  // Damaged on disk: the feed is still the full parse's, and the file is
  // replaced by a good one.
  testsupport::WriteFile(diary(), Doc(Numbered(20)));
  testsupport::WriteFile(checkpoint(), "Quillpost3 diary scan 1\ndiary\tgarbage");
  ExpectSame(Variant("5"), "a damaged checkpoint");
  auto now = Checkpoint();
  ASSERT_TRUE(now);
  // The feed asked for 5 entries, but the checkpoint counts all 20, since the scan goes through
  // the whole diary whatever the list holds.
  EXPECT_EQ(now->count, 20);
}

// Reads that end anywhere: inside names, attribute values, references and
// Shift_JIS pairs, between "]]" and ">". The answer is the one a single
// read gives.
TEST_F(FeedFast, ScanGivesTheSameAnswerWhereverAReadEnds) {
  // Legal text that looks like trouble when cut short: two closing brackets kept from the > by a
  // space, quotes and a slash inside attribute values, spaces around the equals sign and in an end
  // tag, and a bracket right before a tag.
  const std::string tricky =
      "<MailMessage><M_Subject>花見 &amp; &#x3042;&#12354; ｶﾅ ]] ></M_Subject>"
      "<M_file originPath=\"a>b/c.jpg\" x = '\"/>'>1.a.jpg</M_file >\n"
      "<M_body>一行目\r\n二行目]</M_body><MailID>7</MailID></MailMessage>";
  const std::string good = Numbered(3);
  struct Row {
    const char* why;
    std::string bytes;
    bool quick;
  } rows[] = {
      {"our own shape", Doc(Numbered(4) + tricky + Numbered(2, 5)), true},
      {"white space and self-closing entries",
       Sjis(kDecl + "\n<xmldocument>\n " + good + "\r\n<MailMessage/>\t" + tricky +
            "\n</xmldocument>\n"),
       true},
      {"an empty root", Sjis(kDecl + "<xmldocument/>\n"), true},
      {"UTF-8",
       "<?xml version='1.0' encoding='UTF-8'?><xmldocument>" + good + tricky +
           Entry("😀 ①", "2008/5/5 5:05:05", "99") + "</xmldocument>",
       true},
      {"a bad pair", DocWithBytes("<MailMessage>a\x85\x40</MailMessage>"), false},
      {"a lead byte before <", DocWithBytes("<MailMessage>\x82</MailMessage>"), false},
      {"]]>", DocWithBytes("<MailMessage>]]>)</MailMessage>"), false},
      {"a bare ampersand", DocWithBytes("<MailMessage>&amp &lt;</MailMessage>"), false},
      {"mismatched tags", DocWithBytes("<MailMessage><a></MailMessagf></MailMessage>"), false},
      {"truncated after a lead byte", Sjis(kDecl + "<xmldocument>" + good) + "\x82", false},
  };
  for (const auto& r : rows) {
    testsupport::WriteFile(diary(), r.bytes);
    // One read takes in the whole file here, and this answer is the measure for the cut readings
    // below. It is first held against the row's own expectation, so that both cannot be wrong in
    // the same way unnoticed.
    const auto whole = ScanFile(diary(), 4, 1 << 20);
    ASSERT_EQ(whole.has_value(), r.quick) << r.why;
    // Reads of one byte put an end between any two bytes. The larger sizes fall at varying places
    // in two-byte pairs, in four-byte UTF-8 characters and in references such as the eight bytes
    // of &#x3042;.
    for (size_t block : {1, 2, 3, 5, 8, 13, 100}) {
      const auto cut = ScanFile(diary(), 4, block);
      ASSERT_EQ(cut.has_value(), whole.has_value()) << r.why << ", reads of " << block;
      // A refused diary has no shape to compare; that both readings refuse it is already checked.
      if (!whole) continue;
      EXPECT_EQ(cut->count, whole->count) << r.why << ", reads of " << block;
      EXPECT_EQ(cut->rootTagEnd, whole->rootTagEnd) << r.why << ", reads of " << block;
      ASSERT_EQ(cut->newest.size(), whole->newest.size()) << r.why;
      for (size_t i = 0; i < whole->newest.size(); ++i) {
        // Offsets must be those of the file, not of the current read, so they may not depend on
        // the block size at all.
        EXPECT_EQ(cut->newest[i].begin, whole->newest[i].begin) << r.why << ", reads of " << block;
        EXPECT_EQ(cut->newest[i].end, whole->newest[i].end) << r.why << ", reads of " << block;
      }
    }
  }
}

// A diary that loads saves at a fixed point: loaded again, the saved file
// saves to the same bytes, so no round trip changes or grows what it holds.
void ExpectSavesAtAFixedPoint(const std::filesystem::path& diary, const std::string& why) {
  auto load = [](const std::filesystem::path& from) {
    auto doc = automation::CreateObject("Microsoft.XMLDom");
    // With async off, Load returns when loading has ended, so its answer tells whether the
    // document is usable.
    doc->Put("async", Variant(false));
    return doc->Call("Load", {Variant(from.string())}).ToBool() ? doc : nullptr;
  };
  auto doc = load(diary);
  if (!doc) return;  // a diary that does not load is the feed checks' business
  // Both copies have names other than diary.xml and rss.xml, so the diary under test and its feed
  // are left alone.
  const auto once = diary.parent_path() / "saved-once.xml";
  const auto twice = diary.parent_path() / "saved-twice.xml";
  doc->Call("Save", {Variant(once.string())});
  auto again = load(once);
  ASSERT_TRUE(again) << why << ": the saved diary does not load";
  again->Call("Save", {Variant(twice.string())});
  // The first save may differ from the diary itself, for instance in how the declaration is
  // written, so the two saves are compared with each other. Anything a round trip added, such as
  // white space, would show in the second.
  EXPECT_EQ(testsupport::ReadFile(twice), testsupport::ReadFile(once)) << why;
}

// Random diaries built from pieces, now and then spoilt in one of the ways
// a file can go wrong, with random list maxima: both ways agree on each.
TEST_F(FeedFast, RandomDiariesGiveTheSameFeedBothWays) {
  const char* fullRun = std::getenv("QUILLPOST_FULL");
  // The long run needs the value to be exactly 1; any other value, or none, gives 400 rounds.
  const int rounds = fullRun && std::string(fullRun) == "1" ? 5000 : 400;
  const char* seedText = std::getenv("QUILLPOST_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                 : std::random_device{}();
  // The trace is printed with each failure in this test, so a random run that fails can be
  // repeated by setting the variable to the seed shown.
  SCOPED_TRACE("QUILLPOST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // The choices come from this one generator, so adding, removing or reordering a draw gives
  // different diaries for a seed noted earlier.
  auto pick = [&](auto& list) -> decltype(list[0]) { return list[random() % std::size(list)]; };
  // The remainder runs from 0 to 99, so chance(30) holds for the 30 values 0 to 29.
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

  // Names are drawn independently, so an entry can lack a listed field, hold it twice, or hold it
  // in another letter case. The two ways must agree on which one counts.
  const char* names[] = {"M_Subject", "M_SUBJECT", "m_subject", "M_Date",  "M_DATE", "MailID",
                         "mailid",    "M_From",    "M_body",    "RcvTime", "M_file", "X"};
  const char* texts[] = {"花見",
                         "夜桜 &amp; 月",
                         "&#x3042;&#12354;",
                         "2008/10/1 1:00:00",
                         " 2008/1/5 9:03:07 ",
                         "2008 10 1",
                         "",
                         "x]y]",
                         "ｶﾅ①～",
                         "a>b",
                         "一\r\n二",
                         "  ",
                         "17",
                         "&lt;tag&gt; &quot;&apos;",
                         "&#x1F600;"};
  const char* attributes[] = {" originPath=\"a>b/c.jpg\"",
                              " originPath='x\"/>'",
                              " a = \"1\"",
                              " a=\"1\" b='2'",
                              " xmlns:x=\"u&amp;v\" b='&#38;&lt;'",
                              ""};
  // Three of the six choices are empty, so about half of the entries follow the one before without
  // a gap.
  const char* between[] = {"", "", "", "\n", "\r\n  ", "\t"};
  // Ways a file goes wrong: raw bytes put into an entry, before the markup.
  const char* spoilers[] = {"<!--c-->",   "<![CDATA[x]]>",
                            "<?pi x?>",   "\x85\x40",
                            "&nbsp;",     "]]>",
                            "\x01",       "</Wrong>",
                            "<b>",        "&#0;",
                            "<a:b/>",     "<f a='1' a='2'/>",
                            "\x82",       "& ",
                            "<f a='<'/>", "\xA0",
                            "&#xFFFE;",   "<f a='1'b='2'/>",
                            "<1/>",       "<f xmlns='u'/>"};
  const Variant maxima[] = {Variant("-1"), Variant("0"),  Variant("1"),  Variant("2"),
                            Variant("3"),  Variant("5"),  Variant("15"), Variant("100"),
                            Variant("x"),  Variant("2.5")};

  int quick = 0, full = 0;
  // The loop ends at the first failing round, which leaves that round's diary as the one the
  // messages speak of.
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes =
        Sjis(chance(80) ? kDecl : "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n");
    bytes += Sjis("<xmldocument>");
    const int count = static_cast<int>(random() % 25);
    // The draw can give count itself, an index no entry has, and then nothing is spoilt; an empty
    // diary gives 0 and stays whole as well. A self-closing entry at that index also skips the
    // spoiling.
    const int spoilt = chance(30) ? static_cast<int>(random() % (count + 1)) : -1;
    for (int i = 0; i < count; ++i) {
      bytes += Sjis(pick(between));
      if (chance(5)) {
        bytes += Sjis("<MailMessage/>");
        continue;
      }
      std::string entry = "<MailMessage>";
      const int fields = static_cast<int>(random() % 7);
      for (int f = 0; f < fields; ++f) {
        std::string name = pick(names);
        // One draw in ten gives a self-closing field and one in ten wraps the text in a child
        // element; the other eight give plain text with a random choice of attributes.
        int form = static_cast<int>(random() % 10);
        if (form == 0)
          entry += "<" + name + "/>";
        else if (form == 1)
          entry += "<" + name + "><b>" + pick(texts) + "</b></" + name + ">";
        else
          entry += "<" + name + pick(attributes) + ">" + pick(texts) + "</" + name + ">";
      }
      bytes += Sjis(entry);
      // The spoiler goes in without Sjis, because some are bytes that no conversion would produce.
      // It stands after the fields, so a lone lead byte is followed directly by the < of the end
      // tag.
      if (i == spoilt) bytes += pick(spoilers);
      bytes += Sjis("</MailMessage>");
    }
    bytes += Sjis(std::string(pick(between)) + "</xmldocument>" + (chance(50) ? "\n" : ""));
    // The new length lies between 0 and the full size, so a cut can leave an empty file, end
    // inside a tag or a character, or take nothing away.
    if (chance(5)) bytes.resize(random() % (bytes.size() + 1));
    testsupport::WriteFile(diary(), bytes);
    (TakesQuickWay(1) ? quick : full)++;
    // Two maxima on the same diary let the second quick reading meet whatever checkpoint the first
    // one left.
    for (int k = 0; k < 2; ++k) ExpectSame(pick(maxima), "random diary");
    ExpectSavesAtAFixedPoint(diary(), "random diary");
  }
  // Both ways were really taken.
  EXPECT_GT(quick, 0);
  // Without these two checks the test could pass while one of the ways was not tried at all. After
  // a failure in the very first round one tally is still 0, so the extra failure reported here
  // merely follows from that one.
  EXPECT_GT(full, 0);
}

}  // namespace
