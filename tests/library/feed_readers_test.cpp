// A feed with Japanese subjects, read by readers of other makes: xmllint,
// rapper (RDF/XML) and Python's feedparser.
#include <gtest/gtest.h>

#include <regex>

#include "activex.h"
#include "diary_files.h"
#include "testsupport/prefix.h"

namespace {

using automation::Variant;

// The position in this list is the entry's age, oldest first. The first subject falls outside the
// list maximum used below, so the tests expect only positions 1 to 5. The ampersand at position 3
// has to come back unescaped from each reader.
const char* kSubjects[] = {"花見の記録",        "夜桜と月",         "新しいカメラ 第2回",
                           "梅雨入り & 紫陽花", "「夏祭り」の準備", "①㈱～ C:\\photo ~me"};

class FeedReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> entries;
    // Entry i carries i in its month, day and seconds, so a mixed-up item shows at once: i = 2
    // gives 2008/6/12 21:05:32 and MailID 16.
    for (int i = 0; i < 6; ++i)
      entries.push_back(diarytest::Entry(kSubjects[i],
                                         "2008/" + std::to_string(i + 4) + "/1" +
                                             std::to_string(i) + " 21:05:3" + std::to_string(i),
                                         std::to_string(10 + 3 * i)));
    diarytest::WriteDiary(dir_ / "diary.xml", entries);
    auto activeX = quillpostdll::NewActiveX();
    // n = 4 lists the newest five of the six.
    diarytest::CreateFeed(*activeX, feed(), dir_ / "diary.xml", "花見日記",
                          "http://diary.example.jp/view.asp", "M_", Variant("4"));
  }
  std::string feed() const { return (dir_ / "rss.xml").string(); }
  // Must follow the same month and MailID sums as SetUp: i = 1 gives Month=5 and #m13.
  static std::string Link(int i) {
    return "http://diary.example.jp/view.asp?Year=2008&Month=" + std::to_string(i + 4) + "#m" +
           std::to_string(10 + 3 * i);
  }
  testsupport::TempPrefix prefix_;  // where the feed keeps how far it read
  testsupport::TempDir dir_;
};

TEST_F(FeedReaders, XmllintFindsItWellFormed) {
  auto r = testsupport::RunCommand("xmllint --noout '" + feed() + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The declaration takes 42 characters, so the first 60 bytes hold it whole.
  auto enc = testsupport::RunCommand("head -c 60 '" + feed() + "'");
  EXPECT_NE(enc.out.find("encoding=\"Shift_JIS\""), std::string::npos);
}

TEST_F(FeedReaders, RapperReadsOneItemPerListedEntry) {
  // The sum is 6 for the channel, 1 + 5 for the Seq and 5 × 4 for the items: 32.
  auto count = testsupport::RunCommand("rapper -i rdfxml -c '" + feed() + "' 2>&1");
  EXPECT_EQ(count.status, 0) << count.out;
  // Channel: type, title, description, link, language, items; the Seq: its
  // type and one member per item; each item: type, title, date, link.
  EXPECT_NE(count.out.find("returned 32 triples"), std::string::npos) << count.out;
  auto triples = testsupport::RunCommand("rapper -q -i rdfxml -o ntriples '" + feed() + "'");
  ASSERT_EQ(triples.status, 0);
  // Captures the subject of each triple that types a node as an RSS item.
  std::regex item(
      "<(http://diary[^>]*)> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
      "<http://purl.org/rss/1.0/item>");
  std::vector<std::string> items;
  for (std::sregex_iterator it(triples.out.begin(), triples.out.end(), item), end; it != end; ++it)
    items.push_back((*it)[1]);
  // Both lists are sorted, so the order in which rapper prints its triples plays no part.
  std::sort(items.begin(), items.end());
  std::vector<std::string> want;
  for (int i = 1; i < 6; ++i) want.push_back(Link(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(items, want);
}

TEST_F(FeedReaders, FeedparserReadsTitlesLinksAndDates) {
  const std::string script =
      "import feedparser, sys\n"
      "d = feedparser.parse(sys.argv[1])\n"
      "print('bozo', int(bool(d.bozo)), d.get('bozo_exception', ''))\n"
      "print('feed', d.feed.title)\n"
      "for e in d.entries:\n"
      "    print('entry', e.title, e.link, e.updated, sep='\\t')\n";
  testsupport::WriteFile(dir_ / "read.py", script);
  auto r = testsupport::RunCommand("PYTHONIOENCODING=utf-8 /usr/bin/python3 '" +
                                   (dir_ / "read.py").string() + "' '" + feed() + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The space after the 0 comes from print, which still puts its separator before an empty
  // exception text.
  std::string want = "bozo 0 \nfeed 花見日記\n";
  // Months stay without a leading zero: entry 1 reads 2008-5-11T21:05:31+09:00.
  for (int i = 1; i < 6; ++i)
    want += std::string("entry\t") + kSubjects[i] + "\t" + Link(i) + "\t2008-" +
            std::to_string(i + 4) + "-1" + std::to_string(i) + "T21:05:3" + std::to_string(i) +
            "+09:00\n";
  EXPECT_EQ(r.out, want);
}

}  // namespace
