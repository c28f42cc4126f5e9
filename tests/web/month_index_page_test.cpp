// The page read through the intake's month index against the page read
// from the whole diary: the same answer byte for byte over a table of
// diaries and requests; an index that does not name the diary as it is now
// (damaged, another writer's edit of the same size, a copy put in its
// place) is not used; and the month list under its years.
#include <gtest/gtest.h>

#include <functional>

#include "diary/month_index.h"
#include "diary_files.h"
#include "hive/hive.h"
#include "web/display.h"
#include "web_site.h"

namespace webtest {
namespace {

using web::Answer;
using web::Response;

fs::path IndexFile() { return hive::Hive::PrefixFolder() / diary::kMonthIndexName; }

// The index as the intake writes it after a save of this diary.
void WriteIndex(const fs::path& diaryFile) {
  std::optional<diary::MonthIndex> index = diary::IndexDiaryFile(diaryFile, "M_");
  ASSERT_TRUE(index);
  ASSERT_TRUE(diary::WriteMonthIndex(IndexFile(), index));
}

// An index of the diary as it is, sealed as it should be, that leaves out
// the diary's oldest month: a page read through it does not list that
// month, which tells whether the page went by it.
void WriteLyingIndex(const fs::path& diaryFile) {
  std::optional<diary::MonthIndex> index = diary::IndexDiaryFile(diaryFile, "M_");
  ASSERT_TRUE(index && index->months.size() >= 2);
  index->months.erase(index->months.begin());
  ASSERT_TRUE(diary::WriteMonthIndex(IndexFile(), index));
}

std::string Shown(const Response& r) {
  std::string out = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
  return out + r.logLine + "\n" + r.body;
}

Response Get(const std::string& query) { return Answer({"GET", query, ""}); }

EntryToWrite At(const std::string& date, int id) {
  return {.subject = "記事" + std::to_string(id),
          .date = date,
          .mailId = std::to_string(id),
          .body = "本文 " + std::to_string(id) + "\r\n二行目"};
}

class MonthIndexPageTest : public ::testing::Test {
 protected:
  // The answers to these requests, read without an index.
  std::vector<std::string> WithoutIndex(const std::vector<std::string>& queries) {
    std::error_code ec;
    fs::remove(IndexFile(), ec);
    std::vector<std::string> out;
    for (const auto& q : queries) out.push_back(Shown(Get(q)));
    return out;
  }
  std::vector<std::string> Answers(const std::vector<std::string>& queries) {
    std::vector<std::string> out;
    for (const auto& q : queries) out.push_back(Shown(Get(q)));
    return out;
  }

  WebSite site_;
};

TEST_F(MonthIndexPageTest, ThePageThroughTheIndexIsThePageFromTheWholeDiary) {
  std::vector<EntryToWrite> years;
  for (int y = 2019; y <= 2026; ++y)
    for (int m = 1; m <= 12; m += 5)
      years.push_back(At(std::to_string(y) + "/" + std::to_string(m) + "/3 10:00:00", y * 100 + m));
  const struct {
    const char* why;
    std::vector<EntryToWrite> entries;
  } rows[] = {
      {"in order",
       {At("2026/01/05 10:00:00", 2), At("2026/02/01 10:00:00", 4), At("2026/02/09 10:00:00", 6),
        At("2026/03/10 10:00:00", 8)}},
      {"entries without a date or a month",
       {At("2026/01/05 10:00:00", 2),
        {.subject = "日付なし", .mailId = "3"},
        At("2026/02/01 10:00:00", 4),
        At("昨日", 5),
        At("2026/02/09 10:00:00", 6)}},
      {"interleaved months",
       {At("2026/03/01 10:00:00", 2), At("2026/02/27 23:00:00", 4), At("2026/03/02 10:00:00", 6),
        At("2025/12/31 10:00:00", 8), At("2026/03/03 10:00:00", 10),
        At("2026/02/28 10:00:00", 12)}},
      {"many years", years},
  };
  for (const auto& r : rows) {
    site_.WriteDiary(r.entries);
    std::vector<std::string> queries = {"", "Year=1999&Month=1", "Year=2026&Month=13"};
    for (int y = 2019; y <= 2026; ++y)
      for (int m = 1; m <= 12; ++m)
        queries.push_back("Year=" + std::to_string(y) + "&Month=" + std::to_string(m));
    const auto expected = WithoutIndex(queries);
    WriteIndex(site_.diary());
    EXPECT_EQ(Answers(queries), expected) << r.why;
    // It was the index the page went by.
    WriteLyingIndex(site_.diary());
    EXPECT_NE(Shown(Get("")), expected[0]) << r.why;
  }
}

TEST_F(MonthIndexPageTest, AnIndexOfAnotherStateOfTheDiaryIsNotUsed) {
  // Longer than the part of the end a stamp checks, so that an edit at its
  // start leaves those bytes as they were.
  std::vector<EntryToWrite> entries = {At("2025/11/05 10:00:00", 2), At("2025/12/05 10:00:00", 4)};
  for (int i = 0; i < 300; ++i) entries.push_back(At("2026/01/05 10:00:00", 10 + i));
  const std::vector<std::string> queries = {"", "Year=2025&Month=11", "Year=2025&Month=12",
                                            "Year=2026&Month=1"};
  site_.WriteDiary(entries);
  const std::string bytes = testsupport::ReadFile(site_.diary());
  const fs::path diary = site_.diary();
  const struct {
    const char* why;
    std::function<void()> change;
  } rows[] = {
      {"a byte of the index changed",
       [&] {
         std::string t = testsupport::ReadFile(IndexFile());
         t[t.find("month\t") + 8] ^= 1;
         testsupport::WriteFile(IndexFile(), t);
       }},
      {"the index cut short",
       [&] {
         const std::string t = testsupport::ReadFile(IndexFile());
         testsupport::WriteFile(IndexFile(), t.substr(0, t.size() / 2));
       }},
      {"an empty index", [&] { testsupport::WriteFile(IndexFile(), ""); }},
      // Another writer turns November into October in place: the same size,
      // the same file and the same end; only the change time tells.
      {"the diary edited in place, same size",
       [&] {
         std::string b = bytes;
         const size_t at = b.find("2025/11/05");
         ASSERT_NE(at, std::string::npos);
         b[at + 6] = '0';  // 2025/10/05
         ASSERT_EQ(diarytest::OverwriteInPlace(diary, b), "");
       }},
      {"a copy of the diary put in its place", [&] { diarytest::PutCopyInPlace(diary); }},
      {"the diary damaged", [&] { testsupport::WriteFile(diary, bytes.substr(0, 3000)); }},
  };
  for (const auto& r : rows) {
    testsupport::WriteFile(diary, bytes);
    WriteLyingIndex(diary);
    r.change();
    // The page read from the whole diary as it is now; the index is left
    // where it was for the answers held against these.
    const std::string index =
        fs::exists(IndexFile()) ? testsupport::ReadFile(IndexFile()) : std::string();
    const auto expected = WithoutIndex(queries);
    testsupport::WriteFile(IndexFile(), index);
    EXPECT_EQ(Answers(queries), expected) << r.why;
  }
  // The damaged diary's error page stays what it was.
  EXPECT_EQ(Get("").status, 500);
}

// The shown month's year month by month, every other year as one link
// with its number of entries, to its newest month; the same through the
// index and without it.
TEST_F(MonthIndexPageTest, TheMonthListGroupsTheOtherYears) {
  site_.WriteDiary({At("2023/05/01 10:00:00", 2),
                    At("2023/05/02 10:00:00", 4),
                    At("2024/01/01 10:00:00", 6),
                    At("2024/07/01 10:00:00", 8),
                    At("2024/07/02 10:00:00", 10),
                    At("2024/07/03 10:00:00", 12),
                    At("2026/01/01 10:00:00", 14),
                    At("2026/03/01 10:00:00", 16),
                    {.subject = "日付なし", .mailId = "17"},
                    At("2026/04/01 10:00:00", 18)});
  auto list = [](const Response& r) {
    const size_t from = r.body.find("<nav aria-label=\"月の一覧\">");
    return from == std::string::npos ? std::string()
                                     : r.body.substr(from, r.body.find("</nav>", from) + 6 - from);
  };
  const struct {
    const char* query;
    std::string list;
  } rows[] = {
      {"Year=2026&Month=3",
       "<nav aria-label=\"月の一覧\"><h2>月の一覧</h2><ul>"
       "<li><a href=\"?Year=2026&amp;Month=4\">2026年4月</a></li>"
       "<li><strong aria-current=\"page\">2026年3月</strong></li>"
       "<li><a href=\"?Year=2026&amp;Month=1\">2026年1月</a></li></ul>"
       "<ul aria-label=\"ほかの年\">"
       "<li><a href=\"?Year=2024&amp;Month=7\">2024年（4件）</a></li>"
       "<li><a href=\"?Year=2023&amp;Month=5\">2023年（2件）</a></li></ul></nav>"},
      {"Year=2024&Month=1",
       "<nav aria-label=\"月の一覧\"><h2>月の一覧</h2><ul>"
       "<li><a href=\"?Year=2024&amp;Month=7\">2024年7月</a></li>"
       "<li><strong aria-current=\"page\">2024年1月</strong></li></ul>"
       "<ul aria-label=\"ほかの年\">"
       "<li><a href=\"?Year=2026&amp;Month=4\">2026年（3件）</a></li>"
       "<li><a href=\"?Year=2023&amp;Month=5\">2023年（2件）</a></li></ul></nav>"},
      // A month of a year without entries: every year is a link.
      {"Year=2025&Month=6",
       "<nav aria-label=\"月の一覧\"><h2>月の一覧</h2>"
       "<ul aria-label=\"ほかの年\">"
       "<li><a href=\"?Year=2026&amp;Month=4\">2026年（3件）</a></li>"
       "<li><a href=\"?Year=2024&amp;Month=7\">2024年（4件）</a></li>"
       "<li><a href=\"?Year=2023&amp;Month=5\">2023年（2件）</a></li></ul></nav>"},
  };
  for (bool indexed : {false, true}) {
    if (indexed) WriteIndex(site_.diary());
    for (const auto& r : rows)
      EXPECT_EQ(list(Get(r.query)), r.list) << r.query << (indexed ? ", indexed" : "");
  }
}

}  // namespace
}  // namespace webtest
