// The journal's one writer: what it makes of a text, and that lines written
// at once from several threads come out whole.
#include "msgbox/journal.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgbox/msgbox.h"

namespace {

TEST(Journal, EachLineBreakIsOneBlankAndTheRestStaysAsGiven) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"pass 2026/12/20 09:41:00: received 0", "P: pass 2026/12/20 09:41:00: received 0"},
      {"two\r\nlines", "P: two lines"},
      {"lf\nand\rcr", "P: lf and cr"},
      {"a\r\n\r\nb", "P: a  b"},
      {"cr\r\r\n", "P: cr  "},
      {"tab\tand \xE3\x81\x82 stay", "P: tab\tand \xE3\x81\x82 stay"},
      {"", "P: "},
  };
  for (const auto& c : cases) EXPECT_EQ(msgbox::JournalLine("P", c.text), c.line) << c.text;
}

TEST(Journal, AMessageBoxWithoutAScreenIsALineOfTheProgram) {
  testing::internal::CaptureStderr();
  msgbox::ShowOnStandardError("Error", "first\r\nsecond");
  msgbox::AskOnStandardError("Save", "overwrite?", msgbox::Answer::No);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(program_invocation_short_name) + ": [Error] first second\n" +
                program_invocation_short_name + ": [Save] overwrite? -> いいえ\n");
}

TEST(Journal, LinesWrittenAtOnceFromSeveralThreadsComeOutWhole) {
  constexpr int kThreads = 8, kLines = 200;
  // Longer than a pipe's atomic write and than stdio's buffer, so that a
  // line written in pieces would be seen cut.
  auto text = [](int thread, int line) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(line) + " " +
           std::string(9000, static_cast<char>('a' + thread));
  };
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int l = 0; l < kLines; ++l) msgbox::WriteJournalLine("P", text(t, l));
    });
  for (auto& thread : threads) thread.join();
  std::istringstream out(testing::internal::GetCapturedStderr());
  std::set<std::string> expected, seen;
  for (int t = 0; t < kThreads; ++t)
    for (int l = 0; l < kLines; ++l) expected.insert("P: " + text(t, l));
  for (std::string line; std::getline(out, line);)
    EXPECT_TRUE(seen.insert(line).second && expected.count(line)) << line.substr(0, 40);
  EXPECT_EQ(seen, expected);
}

}  // namespace
