// The month index the display page reads, as the passes leave it: after
// every save it names the diary as it is and holds what a scan of the
// whole file gives, whether the batch appended to the program's own file,
// to one another writer changed, or found no index it could go on from.
#include <gtest/gtest.h>

#include <functional>

#include "diary/month_index.h"
#include "intake_fixture.h"
#include "state_files.h"
#include "testsupport/prefix.h"

namespace intake_test {
namespace {

class MonthIndexPassTest : public Site {
 protected:
  void ExpectIndexOfTheDiary(const std::string& why) {
    const std::optional<diary::MonthIndex> written =
        diary::ReadMonthIndex(intake::MonthIndexFile());
    ASSERT_TRUE(written) << why;
    EXPECT_EQ(written->prefix, "M_") << why;
    EXPECT_EQ(written->stamp, diary::StampOf(diary_)) << why;
    const std::optional<diary::MonthIndex> scanned = diary::IndexDiaryFile(diary_, "M_");
    ASSERT_TRUE(scanned) << why;
    EXPECT_EQ(written, scanned) << why;
  }
};

TEST_F(MonthIndexPassTest, EverySaveLeavesTheIndexOfTheSavedDiary) {
  StartProgram();
  const struct {
    const char* why;
    std::function<void()> before;  // what happens to the files before the pass
  } passes[] = {
      {"the first entry of a new diary", [] {}},
      {"appended to the program's own diary", [] {}},
      {"again", [] {}},
      {"after the index was damaged",
       [] {
         std::string t = testsupport::ReadFile(intake::MonthIndexFile());
         t[t.size() / 2] ^= 1;
         testsupport::WriteFile(intake::MonthIndexFile(), t);
       }},
      {"after the index was removed", [] { fs::remove(intake::MonthIndexFile()); }},
      {"after another writer indented the diary",
       [&] {
         std::string text = testsupport::ReadFile(diary_);
         for (size_t at = 0; (at = text.find("<MailMessage>", at)) != std::string::npos; at += 16)
           text.insert(at, "\n  ");
         testsupport::WriteFile(diary_, text);
       }},
      {"after an index of an older state was put back",
       [&] {
         const std::string old = testsupport::ReadFile(intake::MonthIndexFile());
         ASSERT_TRUE(Import({PutMail("extra.eml", MakeMail({.subject = "extra"}))}));
         testsupport::WriteFile(intake::MonthIndexFile(), old);
       }},
  };
  int n = 0;
  for (const auto& p : passes) {
    p.before();
    ASSERT_TRUE(Import(
        {PutMail(std::to_string(++n) + ".eml", MakeMail({.subject = std::string("mail ") + p.why})),
         PutMail(std::to_string(n) + "b.eml", MakeMail({.subject = "second"}))}))
        << p.why;
    ExpectIndexOfTheDiary(p.why);
  }
  // A diary the quick scan cannot vouch for gets no index, and the old one
  // goes.
  std::string text = testsupport::ReadFile(diary_);
  text.insert(text.find("<MailMessage>"), "<!-- by hand -->");
  testsupport::WriteFile(diary_, text);
  ASSERT_TRUE(Import({PutMail("last.eml", MakeMail({.subject = "last"}))}));
  EXPECT_FALSE(fs::exists(intake::MonthIndexFile()));
  EXPECT_FALSE(diary::IndexDiaryFile(diary_, "M_"));
}

}  // namespace
}  // namespace intake_test
