// The month index: made from a diary's bytes or its file, carried on over
// the entries a batch appends, written and read back, and trusted by the
// month view only for the very state of the file it names. Every reading
// through an index is held against the full parse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>

#include "automation/error.h"
#include "diary/month_index.h"
#include "diary/reader.h"
#include "diary_files.h"
#include "testsupport/prefix.h"

namespace {

using diary::MonthIndex;
using diary::MonthView;
using diary::YearMonth;

std::string Entry(const std::string& fields, int id) {
  return "<MailMessage><M_Subject>記事" + std::to_string(id) + "</M_Subject>" + fields +
         "<M_body>本文&#13;\n二行目</M_body><M_file originPath=\"a.jpg\">" +
         std::to_string(id - 1) + ".a.jpg</M_file><MailID>" + std::to_string(id) +
         "</MailID></MailMessage>";
}
std::string Dated(const std::string& date, int id) {
  return Entry("<M_Date>" + date + "</M_Date>", id);
}
constexpr std::string_view kDecl = "<?xml version='1.0' encoding='Shift_JIS'?>";
std::string Doc(const std::string& entries) {
  return std::string(kDecl) + "<xmldocument>" + entries + "</xmldocument>";
}

// Months interleaved (mail that arrived late), entries without a date or
// with one that names no month, and a month of one entry.
const std::string kInterleaved = Dated("2008/1/5 1:00:00", 1) + Dated("2008/02/01 2:00:00", 3) +
                                 Dated("2007/12/31 3:00:00", 5) + Entry("", 7) +
                                 Dated("2008/1/20 4:00:00", 9) + Dated("yesterday", 11) +
                                 Dated("2008/1/21 4:00:00", 13) + Entry("<M_Date/>", 15);

std::optional<MonthView> Read(const std::string& path, std::optional<YearMonth> m,
                              diary::ReadOptions options, std::string* error = nullptr) {
  try {
    return diary::ReadMonthView(path, "M_", m, options);
  } catch (const automation::Error& e) {
    if (error) *error = e.description();
    return std::nullopt;
  }
}

std::string Label(const std::optional<YearMonth>& m) {
  return m ? std::to_string(m->year) + "/" + std::to_string(m->month) : "newest";
}

class MonthIndexTest : public ::testing::Test {
 protected:
  // The months asked for: the newest, every listed one, and one without
  // entries.
  std::vector<std::optional<YearMonth>> Asked() const {
    std::vector<std::optional<YearMonth>> asked = {std::nullopt, YearMonth{1999, 9}};
    if (auto view = Read(path_, std::nullopt, {.fullParse = true}))
      for (const YearMonth& m : view->months) asked.push_back(m);
    return asked;
  }

  // Every month read through the index file is what the full parse gives.
  void ExpectAsFullParse(const std::string& why) {
    for (const auto& m : Asked()) {
      std::string fullError, indexedError;
      const auto full = Read(path_, m, {.fullParse = true}, &fullError);
      const auto indexed = Read(path_, m, {.monthIndex = index_}, &indexedError);
      EXPECT_EQ(indexed, full) << why << ", " << Label(m);
      EXPECT_EQ(indexedError, fullError) << why << ", " << Label(m);
    }
  }

  // An index for the file as it is that lists one month less than the
  // file holds (checksum and stamp as they should be): a reading that
  // goes by it shows that it does.
  void WriteLyingIndex() {
    std::optional<MonthIndex> index = diary::IndexDiaryFile(path_, "M_");
    ASSERT_TRUE(index && index->months.size() >= 2);
    index->months.erase(index->months.begin());
    ASSERT_TRUE(diary::WriteMonthIndex(index_, index));
  }

  testsupport::TempDir dir_{"qp-month-index"};
  std::string path_ = (dir_ / "diary.xml").string();
  std::string index_ = (dir_ / "month-index").string();
};

TEST_F(MonthIndexTest, AMonthReadThroughTheIndexIsTheFullParsesOverEveryPlainForm) {
  const struct {
    const char* why;
    std::string text;  // UTF-8, written in the encoding it declares
  } rows[] = {
      {"in order", Doc(Dated("2008/1/5 1:00:00", 1) + Dated("2008/1/6 1:00:00", 3) +
                       Dated("2008/2/1 1:00:00", 5))},
      {"interleaved, undated and dateless entries", Doc(kInterleaved)},
      {"white space between entries", std::string(kDecl) + "\n<xmldocument>\n  " +
                                          Dated("2008/1/5 1:00:00", 1) + "\n  " +
                                          Dated("2008/2/5 1:00:00", 3) + "\n  " +
                                          Dated("2008/1/7 1:00:00", 5) + "\n</xmldocument>\n"},
      {"no entries", Doc("")},
      {"an empty root", std::string(kDecl) + "<xmldocument/>"},
      {"only entries without a month", Doc(Entry("", 1) + Dated("today", 3))},
      {"UTF-8", "<?xml version='1.0' encoding='UTF-8'?><xmldocument>" + kInterleaved +
                    Dated("2009/3/1 1:00:00", 17) + "</xmldocument>"},
      {"a subject without text alone in its month",
       Doc(kInterleaved + Entry("<M_Subject/><M_Date>2008/12/9 1:00:00</M_Date>", 17))},
  };
  for (const auto& r : rows) {
    if (r.text.find("encoding='UTF-8'") != std::string::npos)
      testsupport::WriteFile(path_, r.text);
    else
      diarytest::WriteDiaryText(path_, r.text);
    const std::string bytes = testsupport::ReadFile(path_);
    std::optional<MonthIndex> fromText = diary::IndexDiaryText(bytes, "M_");
    std::optional<MonthIndex> fromFile = diary::IndexDiaryFile(path_, "M_");
    ASSERT_TRUE(fromText) << r.why;
    ASSERT_TRUE(fromFile) << r.why;
    EXPECT_EQ(fromFile->stamp, diary::StampOf(std::filesystem::path(path_))) << r.why;
    fromText->stamp = fromFile->stamp;
    EXPECT_EQ(fromText, fromFile) << r.why;
    ASSERT_TRUE(diary::WriteMonthIndex(index_, fromFile)) << r.why;
    EXPECT_EQ(diary::ReadMonthIndex(index_), fromFile) << r.why;
    ExpectAsFullParse(r.why);
  }
}

TEST_F(MonthIndexTest, TheIndexHoldsEachMonthsCountAndItsRangesApart) {
  diarytest::WriteDiaryText(path_, Doc(kInterleaved));
  const std::string bytes = testsupport::ReadFile(path_);
  std::optional<MonthIndex> index = diary::IndexDiaryText(bytes, "M_");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->count, 8);
  std::map<YearMonth, int64_t> counts;
  for (const auto& [m, entries] : index->months) counts[m] = entries.count;
  EXPECT_EQ(counts,
            (std::map<YearMonth, int64_t>{{{2007, 12}, 1}, {{2008, 1}, 3}, {{2008, 2}, 1}}));
  // January's three entries stand apart: other months' and an undated
  // entry stand between 1 and 9, the dateless 11 between 9 and 13.
  const auto& january = index->months.at({2008, 1});
  ASSERT_EQ(january.ranges.size(), 3u);
  auto text = [&](const diary::ByteRange& r) { return bytes.substr(r.begin, r.end - r.begin); };
  EXPECT_TRUE(text(january.ranges[0]).starts_with("<MailMessage>"));
  EXPECT_NE(text(january.ranges[0]).find("<MailID>1</MailID>"), std::string::npos);
  EXPECT_NE(text(january.ranges[1]).find("<MailID>9</MailID>"), std::string::npos);
  EXPECT_NE(text(january.ranges[2]).find("<MailID>13</MailID>"), std::string::npos);
  EXPECT_TRUE(text(january.ranges[2]).ends_with("</MailMessage>"));
  // Two of one month one after the other are one range.
  diarytest::WriteDiaryText(path_, Doc(Dated("2008/1/5 1:00:00", 1) + Dated("2008/1/6 1:00:00", 3) +
                                       Dated("2008/2/1 1:00:00", 5)));
  index = diary::IndexDiaryText(testsupport::ReadFile(path_), "M_");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->months.at({2008, 1}).ranges.size(), 1u);
  EXPECT_EQ(index->months.at({2008, 1}).count, 2);
  // A file the quick scan does not vouch for gets no index.
  for (const std::string& text :
       {Doc(kInterleaved + "<!-- x -->"), Doc(kInterleaved + "<a>"), std::string("<xmldocument/>")})
    EXPECT_FALSE(diary::IndexDiaryText(text, "M_")) << text;
}

TEST_F(MonthIndexTest, AnIndexIsUsedOnlyForTheStateOfTheFileItNames) {
  // Longer than the stamp's end, so that an edit near the start leaves the
  // checksum of the end as it was.
  std::string many;
  for (int i = 0; i < 400; ++i) many += Dated("2009/5/1 1:00:00", 101 + 2 * i);
  const std::string text = Doc(kInterleaved + many);
  diarytest::WriteDiaryText(path_, text);
  // Trusted, it is what the view goes by: the month it leaves out is not
  // listed. (This is how the cases below show that it was not used.)
  WriteLyingIndex();
  const auto lied = Read(path_, std::nullopt, {.monthIndex = index_});
  const auto full = Read(path_, std::nullopt, {.fullParse = true});
  ASSERT_TRUE(lied && full);
  EXPECT_EQ(lied->months.size() + 1, full->months.size());
  EXPECT_EQ(lied->entries, full->entries);

  const std::string bytes = testsupport::ReadFile(path_);
  const struct {
    const char* why;
    std::function<void()> change;
  } rows[] = {
      {"no index", [&] { std::filesystem::remove(index_); }},
      {"a byte of the index changed",
       [&] {
         std::string t = testsupport::ReadFile(index_);
         t[t.find("month\t") + 7] ^= 1;
         testsupport::WriteFile(index_, t);
       }},
      {"the index cut short",
       [&] {
         std::string t = testsupport::ReadFile(index_);
         testsupport::WriteFile(index_, t.substr(0, t.size() - 20));
       }},
      {"the index is not one", [&] { testsupport::WriteFile(index_, "\x00\xff garbage\n"); }},
      {"an index made with another prefix",
       [&] {
         auto index = diary::IndexDiaryFile(path_, "X_");
         ASSERT_TRUE(index);
         diary::WriteMonthIndex(index_, index);
       }},
      // Another writer changes a digit in place: the same size, the same
      // file, the same last bytes; the change time moves all the same.
      {"the diary changed in place, same size",
       [&] {
         std::string b = bytes;
         b[b.find("2008/02/01")] = '1';  // now 1008/02/01
         ASSERT_EQ(diarytest::OverwriteInPlace(path_, b), "");
       }},
      {"the diary replaced by a copy of itself", [&] { diarytest::PutCopyInPlace(path_); }},
      {"the diary grew",
       [&] {
         diarytest::WriteDiaryText(path_, Doc(kInterleaved + many + Dated("2009/6/1 1:00:00", 19)));
       }},
      {"the diary is no longer well-formed",
       [&] { testsupport::WriteFile(path_, bytes.substr(0, bytes.size() - 3)); }},
      {"no diary", [&] { std::filesystem::remove(path_); }},
  };
  for (const auto& r : rows) {
    diarytest::WriteDiaryText(path_, text);
    WriteLyingIndex();
    r.change();
    ExpectAsFullParse(r.why);
    // The error of a diary that cannot be read is the full parse's too.
    std::string indexedError, fullError;
    Read(path_, std::nullopt, {.monthIndex = index_}, &indexedError);
    Read(path_, std::nullopt, {.fullParse = true}, &fullError);
    EXPECT_EQ(indexedError, fullError) << r.why;
  }
}

// What the batch puts in behind the last entry carries the index on: the
// same index the whole new file gives, also where a month goes on from
// the old last entry, or the root was empty.
TEST_F(MonthIndexTest, TheIndexCarriedOverAppendedEntriesIsTheWholeNewFiles) {
  const std::string later = Dated("2008/1/22 1:00:00", 21) + Dated("2009/4/1 1:00:00", 23) +
                            Entry("", 25) + Dated("2008/2/2 1:00:00", 27);
  const struct {
    const char* why;
    std::string old;       // UTF-8
    std::string appended;  // UTF-8
  } rows[] = {
      {"interleaved", Doc(kInterleaved), later},
      {"the last month goes on", Doc(Dated("2008/1/5 1:00:00", 1)), Dated("2008/1/9 1:00:00", 3)},
      {"a new month", Doc(Dated("2008/1/5 1:00:00", 1)), Dated("2008/3/9 1:00:00", 3)},
      {"no entries before", Doc(""), later},
      {"an empty root", std::string(kDecl) + "<xmldocument/>", later},
      {"an entry without a month after a month", Doc(Dated("2008/1/5 1:00:00", 1)),
       Entry("", 3) + Dated("2008/1/6 1:00:00", 5)},
      {"nothing appended", Doc(kInterleaved), ""},
      {"characters beyond ASCII", Doc(kInterleaved),
       Entry("<M_Date>2010/10/10 1:00:00</M_Date><M_From>髙橋 &amp; ①</M_From>", 29)},
  };
  for (const auto& r : rows) {
    diarytest::WriteDiaryText(path_, r.old);
    const std::string old = testsupport::ReadFile(path_);
    // An empty root gets a start and an end tag in place of "<xmldocument/>".
    const bool emptyRoot = old.ends_with("<xmldocument/>");
    const size_t offset = emptyRoot ? kDecl.size() + std::string_view("<xmldocument>").size()
                                    : old.rfind("</xmldocument>");
    diarytest::WriteDiaryText(path_, emptyRoot ? Doc(r.appended)
                                               : r.old.substr(0, r.old.rfind("</xmldocument>")) +
                                                     r.appended + "</xmldocument>");
    const std::string newText = testsupport::ReadFile(path_);
    const std::string appended =
        newText.substr(offset, newText.size() - old.size() - (emptyRoot ? 13 : 0));
    const auto before = diary::IndexDiaryText(old, "M_");
    const auto whole = diary::IndexDiaryText(newText, "M_");
    ASSERT_TRUE(before && whole) << r.why;
    const auto carried = diary::ExtendMonthIndex(*before, offset, appended);
    EXPECT_EQ(carried, whole) << r.why;
  }
  // Bytes that are not whole entries, or that go in before the last entry's
  // end, carry nothing on.
  diarytest::WriteDiaryText(path_, Doc(kInterleaved));
  const std::string old = testsupport::ReadFile(path_);
  const auto before = diary::IndexDiaryText(old, "M_");
  ASSERT_TRUE(before);
  const size_t end = old.rfind("</xmldocument>");
  for (const std::string& bad : {std::string("<MailMessage>"), std::string("text"),
                                 std::string("<!-- x -->"), std::string("</xmldocument>")})
    EXPECT_FALSE(diary::ExtendMonthIndex(*before, end, bad)) << bad;
  EXPECT_FALSE(diary::ExtendMonthIndex(*before, end - 20, "<MailMessage/>"));
}

// "body" sealed with its checksum line, as the file ends.
std::string Sealed(const std::string& body) {
  char line[32];
  std::snprintf(line, sizeof line, "end\t%016llx\n",
                static_cast<unsigned long long>(diary::Checksum64(body)));
  return body + line;
}

TEST_F(MonthIndexTest, TheFileReadsBackAsWrittenAndAnythingElseIsNoIndex) {
  diarytest::WriteDiaryText(path_, Doc(kInterleaved));
  const auto index = diary::IndexDiaryFile(path_, "M_");
  ASSERT_TRUE(index);
  const std::string text = diary::FormatMonthIndex(*index);
  EXPECT_EQ(diary::ParseMonthIndex(text), index);
  // Written under any umask, the web server's group may read it, as it
  // reads the hive; nobody else.
  const mode_t umask = ::umask(077);
  const bool written = diary::WriteMonthIndex(index_, index);
  ::umask(umask);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(index_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testsupport::ReadFile(index_), text);
  // Every byte changed and every cut is caught by the checksum.
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = static_cast<char>(changed[i] ^ 0x04);
    EXPECT_FALSE(diary::ParseMonthIndex(changed)) << "byte " << i;
    EXPECT_FALSE(diary::ParseMonthIndex(text.substr(0, i))) << "cut at " << i;
  }
  // Sealed as they should be, and still not an index: what a writer of
  // another version or a fault could leave.
  const std::string body = text.substr(0, text.rfind("end\t"));
  const std::string head = body.substr(0, body.find("month\t"));
  const std::string stamp = "dev=1 ino=2 size=1000 mtime=3 ctime=4 tail=10:00000000000000ff";
  auto headWith = [&](const std::string& count, const std::string& last = "1000") {
    return "Quillpost3 month index 1\nstamp\t" + stamp + "\nprefix\tM_\nencoding\tcp932\ncount\t" +
           count + "\nlast\t" + last + "\n";
  };
  EXPECT_TRUE(diary::ParseMonthIndex(Sealed(headWith("3") + "month\t2008\t1\t2\t10-20 30-40\n")));
  const struct {
    const char* why;
    std::string body;
  } rows[] = {
      {"another header", "Quillpost3 month index 2" + head.substr(head.find('\n'))},
      {"months out of order",
       headWith("3") + "month\t2008\t2\t1\t50-60\nmonth\t2008\t1\t1\t10-20\n"},
      {"a month twice", headWith("3") + "month\t2008\t1\t1\t10-20\nmonth\t2008\t1\t1\t30-40\n"},
      {"ranges out of order", headWith("3") + "month\t2008\t1\t2\t30-40 10-20\n"},
      {"ranges that touch", headWith("3") + "month\t2008\t1\t2\t10-20 20-30\n"},
      {"an empty range", headWith("3") + "month\t2008\t1\t1\t10-10\n"},
      {"a range beyond the last entry", headWith("3", "900") + "month\t2008\t1\t1\t890-901\n"},
      {"the last entry beyond the file", headWith("3", "1001")},
      {"entries without an end", headWith("3", "0")},
      {"an end without entries", headWith("0", "10")},
      {"two months on the same bytes",
       headWith("3") + "month\t2008\t1\t1\t10-20\nmonth\t2008\t2\t1\t15-25\n"},
      {"fewer entries than ranges", headWith("3") + "month\t2008\t1\t1\t10-20 30-40\n"},
      {"more entries in months than in the diary", headWith("1") + "month\t2008\t1\t2\t10-20\n"},
      {"a negative number", headWith("3") + "month\t2008\t1\t1\t-10-20\n"},
      {"a signed number", headWith("3") + "month\t+2008\t1\t1\t10-20\n"},
      {"a month without ranges", headWith("3") + "month\t2008\t1\t1\t\n"},
      {"text after a range", headWith("3") + "month\t2008\t1\t1\t10-20 x\n"},
      {"a number too large", headWith("3") + "month\t2008\t1\t1\t10-99999999999999999999\n"},
      {"another encoding",
       "Quillpost3 month index 1\nstamp\t" + stamp + "\nprefix\tM_\nencoding\tEUC-JP\ncount\t0\n"},
      {"no stamp", "Quillpost3 month index 1\nprefix\tM_\nencoding\tcp932\ncount\t0\n"},
      {"an unknown line", headWith("3") + "week\t1\n"},
  };
  for (const auto& r : rows) EXPECT_FALSE(diary::ParseMonthIndex(Sealed(r.body))) << r.why;
  EXPECT_FALSE(diary::ParseMonthIndex(""));
  EXPECT_FALSE(diary::ParseMonthIndex("end\t0000000000000000\n"));
}

}  // namespace
