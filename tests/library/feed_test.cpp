// The feed writer against real diary and feed files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "activex.h"
#include "diary_files.h"
#include "quillpostdll/errors.h"
#include "testsupport/prefix.h"

namespace {

using automation::Variant;
using diarytest::Entry;
using diarytest::ReadFeed;
using diarytest::WriteDiary;

const std::string kLink = "http://diary.example.jp/view.asp";

// googletest builds a new fixture for each test, so no diary, feed or prefix carries over from one
// test to the next. Within a test the paths stay the same, and a later write replaces the earlier
// file.
class Feed : public ::testing::Test {
 protected:
  std::filesystem::path diary() const { return dir_ / "diary.xml"; }
  std::filesystem::path feed() const { return dir_ / "rss.xml"; }
  void Build(Variant max, const std::string& prefix = "M_", const std::string& title = "日記",
             const std::string& link = kLink) {
    diarytest::CreateFeed(*activeX_, feed(), diary(), title, link, prefix, std::move(max));
  }
  // Entries numbered 0..count-1: subject "件名<i>", date 2008/10/<i+1>, MailID <i>.
  void NumberedDiary(int count) {
    // The day is a plain count and may pass the end of the month: with 150 entries the last is
    // dated 2008/10/150. The feed must take such a date as text, or the test of the 101 newest
    // entries would fail.
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i)
      entries.push_back(Entry("件名" + std::to_string(i),
                              "2008/10/" + std::to_string(i + 1) + " 21:05:33", std::to_string(i)));
    WriteDiary(diary(), entries);
  }
  // Loads the feed anew on each call and keeps the order of its items, which is the diary's order,
  // oldest first.
  std::vector<std::string> Titles() {
    std::vector<std::string> t;
    for (auto& i : ReadFeed(feed()).items) t.push_back(i.title);
    return t;
  }

  testsupport::TempPrefix prefix_;  // where the feed keeps how far it read
  testsupport::TempDir dir_;
  // Members are initialised in the order they are declared, so the object is made once the prefix
  // and the folder exist, and it goes before them.
  automation::ObjectPtr activeX_ = quillpostdll::NewActiveX();
};

// A maximum of N above zero lists N + 1 entries: with 5 entries and "2" the list starts at 5 - 3 =
// 2 and holds 2, 3 and 4. Zero, a negative number, an empty text and a text that is no number list
// everything, as does a maximum at or above the number of entries. A fraction is rounded first, so
// "2.5" counts as 2 and gives three entries, while "3.5" counts as 4 and gives all five.
TEST_F(Feed, ListSelectionTakesTheNewestNPlusOne) {
  struct Row {
    int entries;
    Variant max;
    int first, count;  // the listed entries, oldest first
  } rows[] = {
      {5, Variant("2"), 2, 3},   {5, Variant(int32_t{2}), 2, 3}, {5, Variant("1"), 3, 2},
      {5, Variant("4"), 0, 5},   {5, Variant("5"), 0, 5},        {5, Variant("100"), 0, 5},
      {5, Variant("0"), 0, 5},   {5, Variant("-3"), 0, 5},       {5, Variant(""), 0, 5},
      {5, Variant("abc"), 0, 5}, {5, Variant(" 2 "), 2, 3},      {5, Variant("2.5"), 2, 3},
      {5, Variant("3.5"), 0, 5},  // rounds half to even: 4
      {1, Variant("1"), 0, 1},   {0, Variant("3"), 0, 0},
  };
  // All rows share one object and one pair of paths, so each build after the first also has to
  // replace the feed of the row before.
  for (const auto& r : rows) {
    NumberedDiary(r.entries);
    Build(r.max);
    std::vector<std::string> want;
    for (int i = r.first; i < r.first + r.count; ++i) want.push_back("件名" + std::to_string(i));
    EXPECT_EQ(Titles(), want) << r.entries << " entries, max " << r.max.ToText();
  }
}

TEST_F(Feed, CreateRSSFileListsTheNewest101) {
  // 150 - 101 = 49 is the number of the oldest entry listed; 149 is the newest.
  NumberedDiary(150);
  activeX_->Call("CreateRSSFile", {Variant(feed().string()), Variant(diary().string()),
                                   Variant("日記"), Variant(kLink), Variant("M_")});
  auto titles = Titles();
  ASSERT_EQ(titles.size(), 101u);
  EXPECT_EQ(titles.front(), "件名49");
  EXPECT_EQ(titles.back(), "件名149");
}

TEST_F(Feed, TheWholeTextOfASmallFeed) {
  // Compared as raw bytes, because a load would hide what is checked here: the order of the
  // attributes, the Shift_JIS bytes, the escaped ampersands in text and attributes, and that line
  // breaks stand only after the declaration and at the end.
  WriteDiary(diary(), {Entry("花見 & 夜桜", "2008/10/10 21:05:33", "17")});
  Build(Variant("0"));
  EXPECT_EQ(
      testsupport::ReadFile(feed()),
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
      "<rdf:RDF xmlns=\"http://purl.org/rss/1.0/\" "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xml:lang=\"ja\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<channel rdf:about=\"http://diary.example.jp/view.asp\"><title>\x93\xFA\x8B\x4C</title>"
      "<description>\x93\xFA\x8B\x4C</description><link>http://diary.example.jp/view.asp</link>"
      "<dc:language>ja</dc:language><items><rdf:Seq>"
      "<rdf:li rdf:resource=\"http://diary.example.jp/view.asp?Year=2008&amp;Month=10#m17\"/>"
      "</rdf:Seq></items></channel>"
      "<item rdf:about=\"http://diary.example.jp/view.asp?Year=2008&amp;Month=10#m17\">"
      "<title>\x89\xD4\x8C\xA9 &amp; \x96\xE9\x8D\xF7</title>"
      "<dc:date>2008-10-10T21:05:33+09:00</dc:date>"
      "<link>http://diary.example.jp/view.asp?Year=2008&amp;Month=10#m17</link></item>"
      "</rdf:RDF>\n");
  // A diary without entries still gives a feed: the channel is written, with an empty Seq and no
  // items.
  WriteDiary(diary(), {});
  Build(Variant("0"));
  auto f = ReadFeed(feed());
  EXPECT_EQ(f.root, "rdf:RDF");
  // (The text above holds them in their order; a load lists the
  // declarations first.)
  std::sort(f.rootAttributes.begin(), f.rootAttributes.end());
  // In the sorted order the default namespace comes last, since ':' sorts before '='.
  EXPECT_EQ(f.rootAttributes,
            (std::vector<std::string>{"xml:lang=ja", "xmlns:dc=http://purl.org/dc/elements/1.1/",
                                      "xmlns:rdf=http://www.w3.org/1999/02/22-rdf-syntax-ns#",
                                      "xmlns=http://purl.org/rss/1.0/"}));
  EXPECT_TRUE(f.seq.empty());
  EXPECT_TRUE(f.items.empty());
}

TEST_F(Feed, ItemTextsFromTheEntries) {
  // The first row shows the whole conversion. From "2008/1/5 9:03:07" and MailID 3 the year and
  // month are cut at the slashes into "L?Year=2008&Month=1#m3", and the date becomes
  // "2008-1-5T9:03:07+09:00", with dashes for the slashes, a T for the space and the offset added.
  struct Row {
    // Raw XML for each entry, so that a row can hold element names, spaces and repeats that Entry
    // would not write.
    std::vector<std::string> entries;
    std::string prefix, title, link;
    // Fields stand in the order about, title, date, link; about and link hold the same address. A
    // value missing from an entry is carried over by itself: in the second row the subject "a" is
    // repeated, while date and MailID are the entry's own. With nothing to carry over, the title
    // becomes "NoData".
    std::vector<diarytest::Item> items;
    const char* why;
  } rows[] = {
      {{Entry("s", "2008/1/5 9:03:07", "3")},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=1#m3", "s", "2008-1-5T9:03:07+09:00", "L?Year=2008&Month=1#m3"}},
       "no zeros are added"},
      {{Entry("a", "2008/10/1 10:00:00", "1"), Entry("", "2008/10/2 10:00:00", "2")},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m1", "a", "2008-10-1T10:00:00+09:00", "L?Year=2008&Month=10#m1"},
        {"L?Year=2008&Month=10#m2", "a", "2008-10-2T10:00:00+09:00", "L?Year=2008&Month=10#m2"}},
       "a missing subject repeats the one before"},
      {{Entry("", "2008/10/2 10:00:00", "2")},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m2", "NoData", "2008-10-2T10:00:00+09:00",
         "L?Year=2008&Month=10#m2"}},
       "the first listed entry without a subject"},
      {{Entry("a", "2008/10/1 10:00:00", "1"), Entry("b", "2008/11/2 10:00:00", "")},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m1", "a", "2008-10-1T10:00:00+09:00", "L?Year=2008&Month=10#m1"},
        {"L?Year=2008&Month=11#m1", "b", "2008-11-2T10:00:00+09:00", "L?Year=2008&Month=11#m1"}},
       "a missing MailID repeats the one before"},
      {{"<MailMessage><M_Subject>x</M_Subject><M_SUBJECT>y</M_SUBJECT><M_Date>2008/10/1 1:00:00"
        "</M_Date><mailid>5</mailid></MailMessage>",
        "<MailMessage><m_subject>z</m_subject><M_DATE>2008/10/2 1:00:00</M_DATE><MailID>6</MailID>"
        "</MailMessage>"},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m5", "y", "2008-10-1T1:00:00+09:00", "L?Year=2008&Month=10#m5"},
        {"L?Year=2008&Month=10#m6", "z", "2008-10-2T1:00:00+09:00", "L?Year=2008&Month=10#m6"}},
       "names compare upper-cased, the later of two wins"},
      {{"<MailMessage><M_Subject>  花 見  </M_Subject><M_Date> 2008/10/1 1:00:00 </M_Date>"
        "<MailID> 7 </MailID></MailMessage>"},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m7", "花 見", "2008-10-1T1:00:00+09:00", "L?Year=2008&Month=10#m7"}},
       "values are trimmed of spaces"},
      {{Entry("x xmlns=\"\" y", "2008/10/1 1:00:00", "1")},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m1", "x  y", "2008-10-1T1:00:00+09:00", "L?Year=2008&Month=10#m1"}},
       "the third replacement reaches element text"},
      {{Entry("s", "2008/10/1 1:00:00", "1")},
       "M_",
       "",
       "",
       {{"?Year=2008&Month=10#m1", "s", "2008-10-1T1:00:00+09:00", "?Year=2008&Month=10#m1"}},
       "an empty link"},
      {{"<MailMessage><X_Subject>s</X_Subject><X_Date>2008/10/1 1:00:00</X_Date>"
        "<MailID>1</MailID></MailMessage>"},
       "X_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m1", "s", "2008-10-1T1:00:00+09:00", "L?Year=2008&Month=10#m1"}},
       "another prefix"},
      {{"<MailMessage><M_Subject>😀①～</M_Subject><M_Date>2008/10/1 1:00:00</M_Date>"
        "<MailID>1</MailID></MailMessage>"},
       "M_",
       "t",
       "L",
       {{"L?Year=2008&Month=10#m1", "😀①～", "2008-10-1T1:00:00+09:00", "L?Year=2008&Month=10#m1"}},
       "characters beyond Shift_JIS survive as references"},
  };
  // The maximum "0" lists every entry, so the items of a row match its entries one for one.
  for (const auto& r : rows) {
    WriteDiary(diary(), r.entries);
    Build(Variant("0"), r.prefix, r.title, r.link);
    auto f = ReadFeed(feed());
    // An ASSERT, because the loop below indexes the items of the feed by the expected count.
    ASSERT_EQ(f.items.size(), r.items.size()) << r.why;
    for (size_t i = 0; i < r.items.size(); ++i) {
      EXPECT_EQ(f.items[i].about, r.items[i].about) << r.why;
      // In the row with xmlns="" inside the subject, those eight characters go and the spaces on
      // both sides stay, hence the two spaces in "x  y".
      EXPECT_EQ(f.items[i].title, r.items[i].title) << r.why;
      EXPECT_EQ(f.items[i].date, r.items[i].date) << r.why;
      EXPECT_EQ(f.items[i].link, r.items[i].link) << r.why;
      // The channel's list has to name the items by the same address as their rdf:about, in the
      // same order; that is how RSS 1.0 ties the two together.
      EXPECT_EQ(f.seq[i], r.items[i].about) << r.why;
    }
    // An empty title or link becomes "NoData" as element text, but the channel's rdf:about keeps
    // the empty link, and the item addresses then begin with "?Year=".
    EXPECT_EQ(f.title, r.title.empty() ? "NoData" : r.title) << r.why;
    EXPECT_EQ(f.description, f.title) << r.why;
    EXPECT_EQ(f.about, r.link) << r.why;
    EXPECT_EQ(f.link, r.link.empty() ? "NoData" : r.link) << r.why;
    EXPECT_EQ(f.language, "ja");
  }
}

// Diaries in other forms than ours: what a load of them shows is what counts.
TEST_F(Feed, EntriesAreTheRootsChildNodesAsALoadShowsThem) {
  // Entries are looked for under the document's second node, the first being the declaration. A
  // comment in front of the root is therefore taken for the root, and having no children it gives
  // a feed without items and no error.
  struct Row {
    std::string text;
    // A title is the value of the subject element's first child node, whatever its kind. That is
    // why the text of a CDATA section counts, and why the comment <!--k--> gives "k" once the
    // white space before it is dropped.
    std::vector<std::string> titles;
    const char* why;
  } rows[] = {
      {"<?xml version='1.0' encoding='Shift_JIS'?>\n<xmldocument>\n  " +
           Entry("a", "2008/10/1 1:00:00", "1") + "\n  " + Entry("b", "2008/10/2 1:00:00", "2") +
           "\n</xmldocument>\n",
       {"a", "b"},
       "indented: white space between entries is no entry"},
      {"<?xml version='1.0' encoding='Shift_JIS'?><diary>" + Entry("a", "2008/10/1 1:00:00", "1") +
           "</diary>",
       {"a"},
       "the root's name does not matter"},
      {"<?xml version='1.0' encoding='Shift_JIS'?><!--c--><xmldocument>" +
           Entry("a", "2008/10/1 1:00:00", "1") + "</xmldocument>",
       {},
       "a comment in front of the root stands in its place"},
      {"<?xml version='1.0' encoding='Shift_JIS'?><xmldocument><MailMessage><M_Subject>"
       "<![CDATA[a<b]]></M_Subject><M_Date>2008/10/1 1:00:00</M_Date><MailID>1</MailID>"
       "</MailMessage></xmldocument>",
       {"a<b"},
       "a CDATA section is a first child with a value"},
      {"<?xml version='1.0' encoding='Shift_JIS'?><xmldocument><MailMessage><M_Subject> <!--k-->"
       "</M_Subject><M_Date>2008/10/1 1:00:00</M_Date><MailID>1</MailID></MailMessage>"
       "</xmldocument>",
       {"k"},
       "white space in front of another node is dropped"},
  };
  for (const auto& r : rows) {
    diarytest::WriteDiaryText(diary(), r.text);
    Build(Variant("0"));
    EXPECT_EQ(Titles(), r.titles) << r.why;
  }
}

// In each row the build has to raise an error and leave the bytes of the existing feed untouched,
// wherever in the work the failure comes.
TEST_F(Feed, FailuresLeaveTheOldFeedAsItWas) {
  struct Row {
    // Run inside the loop, not while the table is built: the setups write to the same diary path,
    // and the last would overwrite the others.
    std::function<void()> setUp;
    // "1e10" is a readable number, but 10,000,000,000 lies above 2,147,483,647, so it fails,
    // unlike "abc", which lists everything. Null cannot be turned into text at all.
    Variant max;
    // The diary's element names are upper-cased before the comparison and the prefix is not, so
    // "m_" never meets "M_SUBJECT" or "M_DATE" and the entry ends up without a date.
    std::string prefix;
    const char* why;
  } rows[] = {
      {[&] { WriteDiary(diary(), {Entry("a", "", "1")}); }, Variant("0"), "M_",
       "a listed entry without a date"},
      {[&] {
         // The second entry inherits the date of the first in its converted form,
         // "2008-10-1T1:00:00+09:00". Without a slash, no year and month can be cut from it.
         WriteDiary(diary(), {Entry("a", "2008/10/1 1:00:00", "1"), Entry("b", "", "2")});
       },
       Variant("0"), "M_", "a later entry finds the date converted, without \"/\""},
      {[&] { WriteDiary(diary(), {Entry("a", "2008 10 1", "1")}); }, Variant("0"), "M_",
       "a date without year and month"},
      {[&] { WriteDiary(diary(), {Entry("a", "2008/10/1 1:00:00", "1")}); }, Variant("0"), "m_",
       "a prefix with lower-case letters matches nothing"},
      {[&] {
         // An empty subject element is not the same as a missing one: a missing subject repeats
         // the one before, an element without a child node is an error.
         WriteDiary(diary(), {"<MailMessage><M_Subject/><M_Date>2008/10/1 1:00:00</M_Date>"
                              "<MailID>1</MailID></MailMessage>"});
       },
       Variant("0"), "M_", "a recognised element without a child"},
      {[&] {
         // The first child is the element b, and in the DOM an element node has no value; the text
         // "x" one level down is not looked for.
         WriteDiary(diary(), {"<MailMessage><M_Subject><b>x</b></M_Subject><M_Date>2008/10/1 "
                              "1:00:00</M_Date><MailID>1</MailID></MailMessage>"});
       },
       Variant("0"), "M_", "a recognised element whose first child has no value"},
      {[&] {
         // White space between entries is dropped on loading, but here no other node follows it,
         // so it stays as a text node and counts as an entry.
         diarytest::WriteDiaryText(diary(),
                                   "<?xml version='1.0' encoding='Shift_JIS'?>"
                                   "<xmldocument>\n</xmldocument>");
       },
       Variant("0"), "M_", "white space that is the root's only child is an entry without a date"},
      {[&] {
         diarytest::WriteDiaryText(diary(),
                                   "<?xml version='1.0' encoding='Shift_JIS'?>"
                                   "<xmldocument>" +
                                       Entry("a", "2008/10/1 1:00:00", "1") +
                                       "<!--note--></xmldocument>");
       },
       Variant("0"), "M_", "a comment child of the root is an entry without a date"},
      {[&] {
         diarytest::WriteDiaryText(diary(), "<?xml version='1.0' encoding='Shift_JIS'?><a><b>");
       },
       Variant("0"), "M_", "a diary that is not well-formed"},
      {[&] {
         // Written as raw bytes, since WriteDiaryText converts from UTF-8 and could not be given
         // this byte pair.
         testsupport::WriteFile(diary(),
                                "<?xml version='1.0' encoding='Shift_JIS'?><a>\x85\x40</a>");
       },
       Variant("0"), "M_", "a diary with bytes that are not Shift_JIS"},
      {[&] {
         // The root is then the document's first node, and the place where entries are looked for
         // is empty.
         diarytest::WriteDiaryText(
             diary(), "<xmldocument>" + Entry("a", "2008/10/1 1:00:00", "1") + "</xmldocument>");
       },
       Variant("0"), "M_", "a diary without a declaration has no second node"},
      {[&] { WriteDiary(diary(), {Entry("a", "2008/10/1 1:00:00", "1")}); }, Variant("1e10"), "M_",
       "a list maximum beyond 32 bits"},
      {[&] { WriteDiary(diary(), {Entry("a", "2008/10/1 1:00:00", "1")}); },
       Variant(automation::Null{}), "M_", "a list maximum without a text form"},
  };
  for (const auto& r : rows) {
    // The text is no feed at all, so finding it again shows that the failed build wrote nothing in
    // its place.
    testsupport::WriteFile(feed(), "the old feed");
    r.setUp();
    EXPECT_THROW(Build(r.max, r.prefix), automation::Error) << r.why;
    EXPECT_EQ(testsupport::ReadFile(feed()), "the old feed") << r.why;
  }
  // An entry that is not listed is not read, whatever it holds.
  WriteDiary(diary(), {"<MailMessage><M_Subject/></MailMessage>",
                       Entry("a", "2008/10/1 1:00:00", "1"), Entry("b", "2008/10/2 1:00:00", "2")});
  // The maximum "1" lists the last two of the three entries. The first, with its empty subject and
  // no date, would fail if it were read, as the rows above show.
  Build(Variant("1"));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Feed, NothingToDoLeavesEverythingAlone) {
  testsupport::WriteFile(feed(), "the old feed");
  NumberedDiary(2);
  // An empty feed path ends the call without an error, although the diary exists and has entries.
  diarytest::CreateFeed(*activeX_, "", diary(), "t", kLink, "M_", Variant("0"));
  std::filesystem::remove(diary());
  // A missing diary is no error either, and does not lead to an empty feed: the old one stays.
  Build(Variant("0"));
  EXPECT_EQ(testsupport::ReadFile(feed()), "the old feed");
  std::filesystem::create_directory(diary());  // a folder is no diary file
  Build(Variant("0"));
  EXPECT_EQ(testsupport::ReadFile(feed()), "the old feed");
  // Arguments without a text form fail before anything else is looked at.
  EXPECT_THROW(activeX_->Call("CreateRSSFile2",
                              {Variant(""), Variant(diary().string()), Variant(automation::Null{}),
                               Variant(kLink), Variant("M_"), Variant("0")}),
               automation::Error);
  // Title, link, prefix and maximum are left out. With a folder in the diary's place a full call
  // would quietly do nothing, so the error comes from the arguments alone.
  EXPECT_THROW(
      activeX_->Call("CreateRSSFile2", {Variant(feed().string()), Variant(diary().string())}),
      automation::Error);
}

TEST_F(Feed, AFeedThatCannotBeReplacedFailsAndStaysAsItWas) {
  NumberedDiary(2);
  // A file cannot be renamed over a folder, so the last step of the build is what fails. The file
  // inside shows that the folder was not cleared away to make room.
  std::filesystem::create_directory(feed());  // a folder where the feed should be
  testsupport::WriteFile(feed() / "inside", "kept");
  EXPECT_THROW(Build(Variant("0")), automation::Error);
  EXPECT_EQ(testsupport::ReadFile(feed() / "inside"), "kept");
}

// The feed is put in the place of the file its path finally names: a path
// that names the diary, by any name or link, would put the feed in the
// diary's place. Such a call is refused before anything is written.
TEST_F(Feed, AFeedPathThatNamesTheDiaryIsRefused) {
  namespace fs = std::filesystem;
  NumberedDiary(3);
  // Taken before any call, as the measure for each later check that the diary kept its bytes.
  const std::string diaryBytes = testsupport::ReadFile(diary());
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_.path(), dir_ / "sub" / "alias");
  fs::create_symlink(diary(), dir_ / "to-diary.xml");
  // A relative target counts from the folder of the link itself: from sub, "../to-diary.xml" is
  // the link one level up, which leads on to the diary.
  fs::create_symlink("../to-diary.xml", dir_ / "sub" / "chain.xml");  // relative, two hops
  // A hard link has no target to follow and its path resolves to itself, so comparing resolved
  // paths would not find this case; the identity of the file has to be compared.
  fs::create_hard_link(diary(), dir_ / "second-name.xml");
  const struct {
    fs::path feed, diary;
    const char* why;
  } rows[] = {
      {diary(), diary(), "the diary's own path"},
      {dir_ / "to-diary.xml", diary(), "a link to the diary"},
      {dir_ / "sub" / "chain.xml", diary(), "a relative link to a link to the diary"},
      {dir_ / "second-name.xml", diary(), "a second name (hard link) of the diary"},
      {dir_ / "sub" / "alias" / "diary.xml", diary(), "the diary through a linked folder"},
      {dir_ / "sub" / ".." / "diary.xml", diary(), "a path with .. in it"},
      {diary(), dir_ / "to-diary.xml", "the diary named through a link, the feed by its path"},
  };
  // The iterator does not follow folder links by default. It must not here, since sub/alias leads
  // back to the folder being listed.
  const auto names = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      all.push_back(e.path().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  // Taken after the links are made, so the list has to be the same after each refused call, with
  // no temporary file left behind.
  const std::vector<std::string> before = names();
  for (const auto& r : rows) {
    for (const char* member : {"CreateRSSFile2", "CreateRSSFile"}) {
      std::vector<Variant> args = {Variant(r.feed.string()), Variant(r.diary.string()),
                                   Variant("日記"), Variant(kLink), Variant("M_")};
      // CreateRSSFile has no argument for the maximum; only CreateRSSFile2 takes the sixth.
      if (std::string(member) == "CreateRSSFile2") args.push_back(Variant("0"));
      // Caught by hand instead of with EXPECT_THROW, because the code, source and description of
      // the error are checked too.
      try {
        activeX_->Call(member, args);
        ADD_FAILURE() << member << ", " << r.why << ": the feed was written over the diary";
      } catch (const automation::Error& e) {
        EXPECT_EQ(e.code(), quillpostdll::errors::kFeedIsTheDiary) << member << ", " << r.why;
        // The source names CreateRSSFile2 for both members, also when CreateRSSFile was the one
        // called.
        EXPECT_EQ(e.source(), "QuillpostDLL.ActiveX.CreateRSSFile2") << member << ", " << r.why;
        EXPECT_NE(e.description().find("diary"), std::string::npos) << e.description();
      }
      EXPECT_EQ(testsupport::ReadFile(diary()), diaryBytes) << member << ", " << r.why;
      EXPECT_EQ(names(), before) << member << ", " << r.why << ": a file came or went";
      EXPECT_TRUE(fs::is_symlink(dir_ / "to-diary.xml")) << r.why;
      // Replacing the diary by a rename would leave the same names in place but part it from
      // second-name.xml, and the count would drop from 2 to 1.
      EXPECT_EQ(fs::hard_link_count(diary()), 2u) << r.why;
    }
  }

  // A copy of the diary is another file, and a link that names no file yet
  // makes the file it names: both take the feed, the diary stays.
  fs::copy_file(diary(), dir_ / "copy.xml");
  // The link is made while its target does not exist, so the diary check has to cope with a path
  // that leads to no file yet.
  fs::create_symlink(dir_ / "new-feed.xml", dir_ / "dangling.xml");
  for (const fs::path& feed : {dir_ / "copy.xml", dir_ / "dangling.xml"}) {
    diarytest::CreateFeed(*activeX_, feed, diary(), "日記", kLink, "M_", Variant("0"));
    EXPECT_EQ(ReadFeed(feed).items.size(), 3u) << feed;
    EXPECT_EQ(testsupport::ReadFile(diary()), diaryBytes) << feed;
  }
  // The feed went to the file the link names and did not replace the link. symlink_status does not
  // follow links, so the second check is about new-feed.xml itself.
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.xml"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "new-feed.xml")));
}

}  // namespace
