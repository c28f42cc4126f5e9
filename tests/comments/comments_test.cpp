// The comment file: what is written reads back, in its encoding; many
// writers at once lose nothing; a killed writer leaves a whole file; a file
// that does not parse is never replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "comments/comments.h"
#include "comments/rules.h"
#include "comments/writer.h"
#include "filesystem/fso.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using comments::Reply;

// Sets no sequence, token or check: AppendReply numbers the reply, and a test that needs a token
// or a check adds it. The fixed time, name and headers let results be compared exactly.
comments::NewReply Fresh(const std::string& mailId, const std::string& text) {
  comments::NewReply n;
  n.reply.mailId = mailId;
  n.reply.time = "2026-04-02T21:34:56+09:00";
  n.reply.name = "読者";
  n.reply.text = text;
  n.reply.headers = {{"REMOTE_ADDR", "192.0.2.1"}, {"HTTP_USER_AGENT", "Test/1.0"}};
  return n;
}

std::string Bytes(const fs::path& p) { return filesystem::ReadWholeFile(p); }

TEST(CommentFile, WhatIsWrittenReadsBackInShiftJisWithReferencesForTheRest) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  EXPECT_TRUE(comments::ReadReplies(path).empty());  // none yet
  // Mixes markup characters, quotes, a line break and characters inside and outside strict
  // Shift_JIS, so one round trip covers both escaping and encoding.
  const std::string text = "一行目 & <b>\n①髙～ \xF0\x9F\x8C\xB8 \"end\"";
  EXPECT_EQ(comments::AppendReply(path, Fresh("id<1>&\"", text), 0).sequence, 1u);
  EXPECT_EQ(comments::AppendReply(path, Fresh("2", "second"), 0).sequence, 2u);
  const std::vector<Reply> all = comments::ReadReplies(path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].mailId, "id<1>&\"");
  EXPECT_EQ(all[0].text, text);
  EXPECT_EQ(all[0].name, "読者");
  EXPECT_EQ(all[0].time, "2026-04-02T21:34:56+09:00");
  EXPECT_EQ(all[0].headers, Fresh("", "").reply.headers);
  EXPECT_EQ(all[1].sequence, 2u);
  // The given sequence is itself excluded: after 1, only reply 2 is left.
  EXPECT_EQ(comments::ReadRepliesAfter(path, 1).size(), 1u);

  const std::string bytes = Bytes(path);
  EXPECT_TRUE(bytes.starts_with("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Replies>\n"));
  // Strict Shift_JIS: what it lacks, or reads otherwise, is a reference.
  EXPECT_NE(bytes.find("&#9312;"), std::string::npos);                   // ①
  // The number is the decimal code point: U+9AD9 is 39641.
  EXPECT_NE(bytes.find("&#39641;"), std::string::npos);                  // 髙
  EXPECT_NE(bytes.find("&#65374;"), std::string::npos);                  // ～
  EXPECT_NE(bytes.find("&#127800;"), std::string::npos);                 // 🌸
  EXPECT_NE(bytes.find("\x88\xEA\x8D\x73\x96\xDA"), std::string::npos);  // 一行目 in Shift_JIS
  // Raw markup from the text would have become an element of the file.
  EXPECT_EQ(bytes.find("<b>"), std::string::npos);
}

TEST(CommentFile, AFileThatDoesNotParseIsNeverReplacedAndAMendedOneIsKept) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Some rows are not well-formed XML, others are but break the file's own rules, such as a Seq
  // that must rise from reply to reply: 2 followed by 2 is refused.
  const std::vector<Row> broken = {
      {"cut short",
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Replies>\n<Reply MailID=\"1\" "
       "Seq=\"1\"><Text>a"},
      {"another root", "<Comments/>"},
      {"no Seq", "<Replies><Reply MailID=\"1\"/></Replies>"},
      {"Seq going back",
       "<Replies><Reply MailID=\"1\" Seq=\"2\"/><Reply MailID=\"1\" Seq=\"2\"/></Replies>"},
      {"no MailID", "<Replies><Reply Seq=\"1\"/></Replies>"},
      {"bytes not Shift_JIS",
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><Replies><Reply MailID=\"\x81\" "
       "Seq=\"1\"/></Replies>"},
  };
  // Each broken file has to fail for the writer and the reader alike, and the refused append must
  // leave its bytes untouched.
  for (const Row& row : broken) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << row.bytes; }
    try {
      comments::AppendReply(path, Fresh("1", "x"), 0);
      // Reached only when the append did not throw; without it a wrongly accepted file would pass
      // unnoticed.
      ADD_FAILURE() << row.name << ": stored";
    } catch (const comments::Error& e) {
      EXPECT_EQ(e.kind(), comments::Error::Kind::kBroken) << row.name << ": " << e.what();
    }
    EXPECT_EQ(Bytes(path), row.bytes) << row.name;
    EXPECT_THROW(comments::ReadReplies(path), comments::Error) << row.name;
  }
  // Broken in place after a writer left its record of the file: parsed
  // again all the same, and left alone.
  std::filesystem::remove(path);
  comments::AppendReply(path, Fresh("1", "good"), 0);
  std::string cut = Bytes(path);
  // Four bytes go and three come back, which spoils the closing tag and leaves the file one byte
  // shorter than the writer left it.
  cut.resize(cut.size() - 4);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << cut << "XX\n"; }
  EXPECT_THROW(comments::AppendReply(path, Fresh("1", "x"), 0), comments::Error);
  EXPECT_EQ(Bytes(path), cut + "XX\n");
  // Mended by hand, in UTF-8 and with a comment: read, and written anew
  // in the file's own format with what it held.
  {
    std::ofstream(path, std::ios::trunc) << "<Replies><!-- kept --><Reply MailID=\"7\" "
                                            "Seq=\"41\"><Text>手で直した</Text></Reply></Replies>";
  }
  // Numbering goes on from the last Seq, not from the count of replies: 41 gives 42 although the
  // file held a single reply.
  EXPECT_EQ(comments::AppendReply(path, Fresh("7", "next"), 0).sequence, 42u);
  const auto all = comments::ReadReplies(path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "手で直した");
  EXPECT_TRUE(Bytes(path).starts_with("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>"));
}

TEST(CommentFile, ASpentTokenIsRefusedAndTheCheckSeesTheLastReply) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  // The last argument of AppendReply is the current time. The token expires at 1000, so it is
  // still remembered as spent at 20 and forgotten at 2000, when the same reply is stored again.
  auto a = Fresh("1", "hello");
  a.token = "t1";
  a.tokenExpires = 1000;
  EXPECT_EQ(comments::AppendReply(path, a, 10).outcome, comments::Appended::Outcome::kStored);
  EXPECT_EQ(comments::AppendReply(path, a, 20).outcome, comments::Appended::Outcome::kTokenSpent);
  // Forgotten once expired: by then the token itself is refused.
  EXPECT_EQ(comments::AppendReply(path, a, 2000).outcome, comments::Appended::Outcome::kStored);
  auto b = Fresh("1", "hello");
  std::string seen;
  // A non-empty answer refuses the reply and comes back as the refusal; the pointer is null when
  // there is no earlier reply.
  b.check = [&](const Reply* last) {
    seen = last ? last->text : "(none)";
    return std::string("no");
  };
  const auto refused = comments::AppendReply(path, b, 30);
  EXPECT_EQ(refused.outcome, comments::Appended::Outcome::kRefused);
  EXPECT_EQ(refused.refusal, "no");
  EXPECT_EQ(seen, "hello");
  // Two of the four attempts were stored; the spent token and the refusal added nothing.
  EXPECT_EQ(comments::ReadReplies(path).size(), 2u);
}

// Uses processes, not threads, so the writers share no memory and can be kept apart only by what
// they do through the file system.
TEST(CommentFile, FiftyWritersAtOnceGiveFiftyRepliesNoneLostOrDoubled) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  std::vector<pid_t> children;
  for (int i = 0; i < 50; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child must end here in every case. An exception leaving this block would carry on
      // running the test in the child, and _exit skips the destructors, so the child does not
      // remove the folder the others still use.
      try {
        auto n = Fresh("entry", "reply " + std::to_string(i));
        // Each writer has its own token, since a shared one would be refused as spent after the
        // first. The far expiry keeps all of them on record at time 0.
        n.token = "token" + std::to_string(i);
        n.tokenExpires = 1 << 30;
        comments::AppendReply(path, n, 0);
        _exit(0);
      } catch (...) {
        _exit(1);
      }
    }
    children.push_back(pid);
  }
  // All children are waited for before the file is read, so the counts below are final. A child
  // that threw shows up as exit status 1.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto all = comments::ReadReplies(path);
  ASSERT_EQ(all.size(), 50u);
  // A reply stored twice would leave the set smaller than the list.
  std::set<std::string> texts;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].sequence, i + 1);
    texts.insert(all[i].text);
  }
  EXPECT_EQ(texts.size(), 50u);
  // Spent tokens are kept beside the comment file, one to a line, so fifty writers must leave
  // fifty lines.
  std::ifstream used(path + ".used");
  int lines = 0;
  for (std::string line; std::getline(used, line);) ++lines;
  EXPECT_EQ(lines, 50);
}

TEST(CommentFile, AWriterKilledAtAnyPointLeavesTheOldFileOrTheNew) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  // Large enough that a write takes a while to kill it within.
  for (int i = 0; i < 3; ++i)
    comments::AppendReply(path, Fresh("1", std::string(200000, 'a' + i)), 0);
  // The count so far is a lower bound for the next round: a killed writer may have added replies
  // or none, but must not have removed any.
  size_t before = 3;
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Appends until it is killed, so the child never gets back into the test's own code.
      for (;;) comments::AppendReply(path, Fresh("1", "again " + std::to_string(getpid())), 0);
    }
    // Spreads the kill over different moments of a write: 500 microseconds in round 0, 897 in
    // round 1, and at most 5499, because the varying part wraps at 5000.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 397 % 5000));
    kill(pid, SIGKILL);
    // Reaping the child makes sure it is gone before its file is read.
    waitpid(pid, nullptr, 0);
    const auto all = comments::ReadReplies(path);  // raises for a broken file
    EXPECT_GE(all.size(), before);
    before = all.size();
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].sequence, i + 1);
  }
  // The temporaries of the killed writers do not stay for good.
  comments::AppendReply(path, Fresh("1", "last"), 0);
  // Counted after one more complete append, which is what has to clear away the leftovers.
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) ++temporaries;
  EXPECT_EQ(temporaries, 0u);
}

TEST(CommentFile, AFolderThatCannotBeWrittenKeepsEveryEarlierReply) {
  // Permission bits do not stop root, so the append would succeed and the test would fail for no
  // good reason.
  if (geteuid() == 0) GTEST_SKIP() << "root writes a read-only folder";
  testsupport::TempDir dir;
  const fs::path folder = dir / "c";
  fs::create_directory(folder);
  const std::string path = folder / "comments.xml";
  comments::AppendReply(path, Fresh("1", "kept"), 0);
  const std::string bytes = Bytes(path);
  // Takes write permission from the folder only; the file keeps its mode. The writer fails because
  // it needs to create or replace entries in the folder.
  chmod(folder.c_str(), 0555);
  try {
    comments::AppendReply(path, Fresh("1", "new"), 0);
    ADD_FAILURE() << "stored";
  } catch (const comments::Error& e) {
    EXPECT_EQ(e.kind(), comments::Error::Kind::kUnwritable) << e.what();
  }
  // Given back so that the temporary folder can be emptied afterwards.
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(Bytes(path), bytes);
}

TEST(CommentFile, TheLastWritersRecordCountsOnlyForTheFileAsItLeftIt) {
  // After a writer left its record, another program changes the file. The
  // next writer must see the change: the Seq after the file's last reply,
  // the same-text check against the file's last text, every reply kept.
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  // Puts back both times to the nanosecond, so a changed file cannot be told from the old one by
  // its times.
  const auto setTimes = [&](const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // Overwrites the file in place (same inode), its times put back.
  const auto inPlace = [&](const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    { std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes; }
    // Opening for both reading and writing does not truncate, so the tail of a longer old file
    // would remain without this.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size())), 0);
    setTimes(st);
  };
  struct Row {
    const char* what;
    std::function<void(const std::string& two, const std::string& one)> change;
    uint64_t next;         // the Seq the next reply gets
    std::string lastText;  // what the check sees
    size_t replies;        // after the next reply
  };
  // Each change receives the file with two replies and the earlier one with a single reply, and
  // alters the file or its record in a way the next writer could overlook.
  const std::vector<Row> rows = {
      {"a reply added by hand",
       [&](const std::string& two, const std::string&) {
         std::string bytes = two;
         bytes.insert(bytes.rfind("</Replies>"),
                      "<Reply MailID=\"1\" Seq=\"3\">\n<Time></Time>\n<Name></Name>\n"
                      "<Text>by hand</Text>\n</Reply>\n");
         inPlace(bytes);
       },
       4, "by hand", 4},
      {"the last text changed, the size and times kept",
       [&](const std::string& two, const std::string&) {
         std::string bytes = two;
         // Both words have six bytes, so the size stays the same and, with the times restored,
         // only the content differs.
         bytes.replace(bytes.rfind("second"), 6, "SECOND");
         inPlace(bytes);
       },
       3, "SECOND", 3},
      {"an older copy put back with its times",
       [&](const std::string&, const std::string& one) {
         struct stat st {};
         // Taken before the rename, so the older copy gets the times of the file it replaces. Its
         // inode is a different one.
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         const std::string copy = dir / "copy.xml";
         { std::ofstream(copy, std::ios::binary) << one; }
         ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
         setTimes(st);
       },
       2, "first", 2},
      {"the record torn",
       [&](const std::string&, const std::string&) {
         // Only the record is damaged here. The comment file is untouched, so the next reply is
         // simply number 3.
         std::ofstream(path + ".checked", std::ios::trunc) << "dev=1 ino=2";
       },
       3, "second", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // File and record are removed together, so no row starts from what the row before it left.
    fs::remove(path);
    fs::remove(path + ".checked");
    comments::AppendReply(path, Fresh("1", "first"), 0);
    const std::string one = Bytes(path);
    comments::AppendReply(path, Fresh("1", "second"), 0);
    const std::string two = Bytes(path);
    ASSERT_TRUE(fs::exists(path + ".checked"));
    row.change(two, one);
    // Read after the change and before the append, as the reference for the byte comparison at the
    // end.
    const std::string changed = Bytes(path);
    auto next = Fresh("2", "next");
    std::string seen;
    // Notes the last text the writer found; the empty answer lets the reply through.
    next.check = [&](const Reply* last) {
      seen = last ? last->text : "(none)";
      return std::string();
    };
    EXPECT_EQ(comments::AppendReply(path, next, 0).sequence, row.next);
    EXPECT_EQ(seen, row.lastText);
    const auto all = comments::ReadReplies(path);  // raises for a broken file
    ASSERT_EQ(all.size(), row.replies);
    EXPECT_EQ(all.back().text, "next");
    // What was there is kept byte for byte before the new reply.
    const std::string after = Bytes(path);
    // Compared up to the closing root tag, because that is where the new reply goes in.
    EXPECT_EQ(after.substr(0, changed.rfind("</Replies>")),
              changed.substr(0, changed.rfind("</Replies>")));
  }
}

TEST(ReplyRules, TextIsCleanedAndBounded) {
  struct Row {
    std::string in;
    bool multiline;
    std::string out;
  };
  // CR LF and a lone CR each count as one line break, which becomes a space when only one line is
  // allowed. Outer blanks and breaks go, a tab turns into a space, other control characters
  // vanish, and each invalid byte becomes one U+FFFD.
  const std::vector<Row> rows = {
      {"  a\r\nb\rc\n\n", true, "a\nb\nc"},
      {"a\r\nb", false, "a b"},
      {"a\tb\x01\x7f", true, "a b"},
      {"x\u200By\u200Dz\u202Eq\uFEFF\u00AD\u2066.", true,
       "xyzq."},  // invisible and direction marks
      {"a\u2028b", true, "a\nb"},
      {"\xff\xfe ok", true, "\uFFFD\uFFFD ok"},
      {"名前\U000E0041", false, "名前"},  // a tag character
  };
  for (const Row& r : rows) EXPECT_EQ(comments::CleanText(r.in, r.multiline), r.out) << r.in;
  // Characters are counted, not bytes: these three take nine bytes in UTF-8.
  EXPECT_EQ(comments::CountChars("あいう"), 3u);
  // Zero, an empty string and a non-number all fall back to 4000; a limit cannot be switched off
  // with "0".
  EXPECT_EQ(comments::MaxTextChars("0"), 4000u);
  EXPECT_EQ(comments::MaxTextChars(""), 4000u);
  EXPECT_EQ(comments::MaxTextChars("abc"), 4000u);
  EXPECT_EQ(comments::MaxTextChars("120"), 120u);
  // Japan is nine hours ahead of UTC, so second 0 is shown as 09:00.
  EXPECT_EQ(comments::JapanTime(0), "1970-01-01T09:00:00+09:00");
  // Leading zeros of month and day are dropped, as are the seconds and the offset.
  EXPECT_EQ(comments::ShownTime("2026-04-02T21:04:56+09:00"), "2026年4月2日 21:04");
}

TEST(ReplyRules, MarkupAndLinkCodesAreFound) {
  // Case does not matter, and an opening without its end is enough.
  for (const char* spam : {"<a href=x>", "<A HREF", "<img src=x>", "x</p>", "<!-- c -->",
                           "[url=http://x]y[/url]", "[URL]x", "[link=x]", "[img]x"})
    EXPECT_TRUE(comments::HasMarkup(spam)) << spam;
  // A "<" before a space, a digit or another "<" is ordinary text, and so are bare addresses,
  // other bracketed words and full-width brackets.
  for (const char* fine :
       {"1 < 2", "a <3 b", "http://example.jp/ を見て", "[注]", "<<引用>>", "＜a＞"})
    EXPECT_FALSE(comments::HasMarkup(fine)) << fine;
}

TEST(ReplyToken, IsBoundToItsSessionTimeAndAgent) {
  testsupport::TempDir dir;
  const std::string keyPath = dir / "key";
  const auto key = comments::TokenKey::Open(keyPath);
  struct stat st;
  ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
  // Only the owner may read or write the key file that Open has just created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string s1 = comments::NewSessionId(), s2 = comments::NewSessionId();
  EXPECT_TRUE(comments::IsSessionId(s1));
  EXPECT_NE(s1, s2);
  const std::string t = key.Issue(s1, "UA", 1000);
  EXPECT_NE(key.Issue(s1, "UA", 1000), t);  // each page's token is spent on its own
  using V = comments::TokenKey::Verdict;
  // A token lasts 7200 seconds with the last one included: issued at 1000, it is valid at 8200 and
  // expired at 8201.
  EXPECT_EQ(key.Check(t, s1, "UA", 1000 + 7200, true), V::kValid);
  EXPECT_EQ(key.Check(t, s1, "UA", 1000 + 7201, true), V::kExpired);
  EXPECT_EQ(key.Check(t, s2, "UA", 1001, true), V::kForged);
  EXPECT_EQ(key.Check(t, s1, "Other", 1001, true), V::kOtherAgent);
  // The final argument decides whether the browser's name has to match; with false the same
  // mismatch is accepted.
  EXPECT_EQ(key.Check(t, s1, "Other", 1001, false), V::kValid);
  std::string tampered = t;
  // Picks whichever digit is not there already, so the token is certain to differ.
  tampered[0] = tampered[0] == '1' ? '2' : '1';  // the time of issue moved
  EXPECT_EQ(key.Check(tampered, s1, "UA", 1001, true), V::kForged);
  EXPECT_EQ(key.Check("", s1, "UA", 1001, true), V::kForged);
  // The same key the next time; another key does not take the token.
  EXPECT_EQ(comments::TokenKey::Open(keyPath).Check(t, s1, "UA", 1001, true), V::kValid);
  // Opening a path with no file makes a fresh key, which cannot confirm a token issued under the
  // first.
  EXPECT_EQ(comments::TokenKey::Open(dir / "other").Check(t, s1, "UA", 1001, true), V::kForged);
  EXPECT_EQ(comments::TokenKey::Expiry(t), 1000 + 7200);
  // A key others can read is no key.
  chmod(keyPath.c_str(), 0644);
  EXPECT_THROW(comments::TokenKey::Open(keyPath), std::runtime_error);
}

}  // namespace
