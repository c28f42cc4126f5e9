// The month view the display page reads, the quick way held against the
// full parse: the same months, month and entries, or the same error, for
// plain diaries and for every form that must leave the quick path.
#include <gtest/gtest.h>

#include <random>

#include "automation/error.h"
#include "diary/reader.h"
#include "diary_files.h"
#include "testsupport/prefix.h"

namespace {

using diary::MonthView;
using diary::YearMonth;

// Builds one entry in a fixed order: a subject with text, the caller's fields, the body, one file
// whose text starts with id - 1, and the number. Entry("", 9) names the file 8.a.jpg and carries
// MailID 9. The built-in subject stands first, so a caller that passes an M_Subject of its own
// gets an entry with two subject elements.
std::string Entry(const std::string& fields, int id) {
  return "<MailMessage><M_Subject>記事" + std::to_string(id) + "</M_Subject>" + fields +
         "<M_body>本文&#13;\n二行目</M_body><M_file originPath=\"a.jpg\">" +
         std::to_string(id - 1) + ".a.jpg</M_file><RcvTime>x</RcvTime><MailID>" +
         std::to_string(id) + "</MailID></MailMessage>";
}
std::string Dated(const std::string& date, int id) {
  return Entry("<M_Date>" + date + "</M_Date>", id);
}
std::string Doc(const std::string& entries) {
  return "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>" + entries + "</xmldocument>";
}

// One reading's result: view is set when the reading succeeds, and error is filled when it raises
// an automation::Error. The other member keeps its empty default, so two outcomes can be compared
// member by member.
struct Outcome {
  std::optional<MonthView> view;
  std::string error;
};
// Turns a raised automation::Error into data, so that a failing reading can be compared like a
// successful one. An exception of another type passes through and fails the test.
Outcome Read(const std::string& path, const std::string& prefix, std::optional<YearMonth> m,
             bool full) {
  Outcome o;
  try {
    o.view = diary::ReadMonthView(path, prefix, m, {.fullParse = full});
  } catch (const automation::Error& e) {
    // The code goes into the text too, so two errors with the same words but different codes count
    // as different.
    o.error = std::to_string(e.code()) + " " + e.description();
  }
  return o;
}

// Checks agreement only: it knows no expected months or entries, so a result that is wrong in the
// same way on both sides passes here. The test with the empty subjects pins actual values.
void ExpectSameBothWays(const std::string& path, const std::string& prefix,
                        const std::string& why) {
  // No month asks for the newest. 2008/1 and 2008/2 stand in the plain diary, 2008/12 in some rows
  // only, and 1999/9 in none, which covers a request for a month without entries.
  const std::optional<YearMonth> months[] = {std::nullopt, YearMonth{2008, 1}, YearMonth{2008, 2},
                                             YearMonth{2008, 12}, YearMonth{1999, 9}};
  for (const auto& m : months) {
    Outcome quick = Read(path, prefix, m, false), full = Read(path, prefix, m, true);
    const std::string label =
        why + " month " +
        (m ? std::to_string(m->year) + "/" + std::to_string(m->month) : std::string("newest"));
    EXPECT_EQ(quick.error, full.error) << label;
    EXPECT_EQ(quick.view, full.view) << label;
  }
}

class MonthViewTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"qp-month-view"};
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  std::string path_ = (dir_ / "diary.xml").string();
};

TEST_F(MonthViewTest, QuickAndFullReadingsAgreeOnEveryForm) {
  // The dates are out of order and the newest month, 2008/2, is in the second entry, so neither
  // the last entry nor file order gives the answer. Months are written both with and without a
  // leading zero.
  const std::string plain = Dated("2008/1/5 1:00:00", 1) + Dated("2008/02/01 2:00:00", 3) +
                            Dated("2007/12/31 3:00:00", 5) + Dated("2008/1/20 4:00:00", 7);
  struct Row {
    const char* why;
    std::string text;
    std::string prefix = "M_";
  };
  // Most rows keep the four plain entries and add one odd entry numbered 9, so a difference points
  // to that form. The reference &#50; is the digit 2, so that row's date reads 2008/2/3.
  const Row rows[] = {
      {"plain", Doc(plain)},
      {"no entries", Doc("")},
      {"newest month not last", Doc(plain + Dated("2008/1/30 5:00:00", 9))},
      {"a reference in a date", Doc(plain + Dated("2008/&#50;/3 1:00:00", 9))},
      {"markup in a date", Doc(plain + Dated("2008/2/<b>3</b> 1:00:00", 9))},
      {"an empty date element", Doc(plain + Entry("<M_Date/>", 9))},
      {"a date element without text", Doc(plain + Entry("<M_Date></M_Date>", 9))},
      {"two dates, the later wins",
       Doc(plain + Entry("<M_Date>2008/1/1 1:00:00</M_Date><M_Date>2008/2/2 1:00:00</M_Date>", 9))},
      {"the name in any case", Doc(plain + Entry("<m_date>2008/12/1 1:00:00</m_date>", 9))},
      {"spaces around a date", Doc(plain + Dated("  2008/12/1 1:00:00 ", 9))},
      {"no date", Doc(plain + Entry("", 9))},
      {"full-width digits", Doc(plain + Dated("２００８/1/1 1:00:00", 9))},
      {"a date that is no date", Doc(plain + Dated("yesterday", 9))},
      {"a lower-case prefix finds nothing", Doc(plain), "m_"},
      {"a comment: not the plain shape", Doc(plain + "<!-- x -->")},
      {"not well-formed", Doc(plain + "<MailMessage>")},
      {"a subject without text",
       Doc(plain + Entry("<M_Subject/><M_Date>2008/1/9 1:00:00</M_Date>", 9))},
      // The entry stands in a month of its own: the month is listed both
      // ways, and its page shows the entry.
      {"a subject without text, alone in its month",
       Doc(plain + Entry("<M_Subject/><M_Date>2008/12/9 1:00:00</M_Date>", 9))},
      {"a subject without a value before the date, and one after it",
       Doc(Entry("<M_Subject></M_Subject><M_Date>2008/12/9 1:00:00</M_Date>", 9) + plain +
           Entry("<M_Date>2008/12/10 1:00:00</M_Date><M_Subject><b/></M_Subject>", 11))},
  };
  for (const auto& r : rows) {
    diarytest::WriteDiaryText(path_, r.text);
    ExpectSameBothWays(path_, r.prefix, r.why);
  }
  // A missing file is the same error both ways too.
  ExpectSameBothWays((dir_ / "missing.xml").string(), "M_", "missing");
}

// An entry whose subject element holds nothing cannot go into the feed,
// but it has its date: its month is listed and shows it, both ways.
TEST_F(MonthViewTest, AnEntryWhoseSubjectHoldsNothingIsShownInItsMonth) {
  for (const char* subject :
       {"<M_Subject/>", "<M_Subject></M_Subject>", "<M_Subject><b/></M_Subject>"}) {
    // The entry is written out here rather than with Entry, so its empty subject is its only one.
    // It alone has a date in 2008/3.
    diarytest::WriteDiaryText(
        path_, Doc(Dated("2008/1/5 1:00:00", 1) + "<MailMessage>" + std::string(subject) +
                   "<M_Date>2008/3/9 1:00:00</M_Date><M_body>本文</M_body><MailID>9</MailID>"
                   "</MailMessage>" +
                   Dated("2008/2/1 1:00:00", 11)));
    for (bool full : {false, true}) {
      const std::string why = std::string(subject) + (full ? ", full parse" : ", quick");
      const MonthView newest = diary::ReadMonthView(path_, "M_", std::nullopt, {.fullParse = full});
      // The months come back ascending, though the entries stand in the order 1, 3, 2.
      EXPECT_EQ(newest.months, (std::vector<YearMonth>{{2008, 1}, {2008, 2}, {2008, 3}})) << why;
      EXPECT_EQ(newest.month, (YearMonth{2008, 3})) << why;
      const MonthView march =
          diary::ReadMonthView(path_, "M_", YearMonth{2008, 3}, {.fullParse = full});
      // Stops here if the count is wrong, since the next lines index entries[0].
      ASSERT_EQ(march.entries.size(), 1u) << why;
      EXPECT_FALSE(march.entries[0].subject) << why;
      EXPECT_TRUE(march.entries[0].failure) << why;
      EXPECT_EQ(march.entries[0].mailId, "9") << why;
      EXPECT_EQ(march.entries[0].body, "本文") << why;
    }
  }
}

TEST_F(MonthViewTest, RandomDiariesGiveTheSameViewBothWays) {
  // The fixed seed gives the same twenty diaries on every run, so the round number in the label is
  // enough to find a failing one.
  std::mt19937 random(15);
  for (int round = 0; round < 20; ++round) {
    std::string entries;
    const int count = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      const int month = 1 + static_cast<int>(random() % 3);
      const int year = 2007 + static_cast<int>(random() % 2);
      std::string date = std::to_string(year) + "/" + (random() % 2 ? "0" : "") +
                         std::to_string(month) + "/1 1:00:00";
      // The reference &#49; is the digit 1, so this date reads 2008/1/1 once it is resolved, but
      // not from its raw bytes.
      if (random() % 17 == 0) date = "2008/&#49;/1 1:00:00";
      // About one entry in thirteen has no date. The numbers run 1, 3, 5 and so on, which leaves
      // the even numbers to the file names.
      entries += random() % 13 == 0 ? Entry("", 2 * i + 1) : Dated(date, 2 * i + 1);
    }
    diarytest::WriteDiaryText(path_, Doc(entries));
    ExpectSameBothWays(path_, "M_", "round " + std::to_string(round));
  }
}

}  // namespace
