// The timer event and CheckMail against a real Dovecot on loopback, the
// registered components and a real hive.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "automation/create.h"
#include "basp21/basp21.h"
#include "diary/identity.h"
#include "diary_store.h"
#include "faults.h"
#include "intake_fixture.h"
#include "mail_folder.h"
#include "mailbox_site.h"
#include "pass_lock.h"
#include "report.h"
#include "settings/settings.h"
#include "state_files.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace intake_test {
namespace {

using automation::Variant;

class CheckMailTest : public MailboxSite {
 protected:
  // What RcvMail says to the same settings right now.
  std::string ReceiveText() {
    auto mail = automation::CreateObject("basp21");
    return mail
        ->Call("RcvMail", {Variant(form_->Text(1) + "\t" + form_->Text(6)), Variant(form_->Text(2)),
                           Variant(form_->Text(3)), Variant("SAVEALLD"), Variant(form_->Text(4))})
        .ToText();
  }
  std::vector<std::string> Subjects() {
    std::vector<std::string> s;
    if (!fs::exists(diary_)) return s;
    for (const auto& e : ReadDiary(diary_)) s.push_back(FieldText(e, "M_Subject").value_or("?"));
    return s;
  }
};

TEST_F(CheckMailTest, APassWhoseFirstReceiveIsEmptyConvertsNothing) {
  StartProgram();
  program_->CheckMail();
  EXPECT_FALSE(form_->LabelCaption(16).empty());
  EXPECT_EQ(form_->LabelCaption(16), ReceiveText());
  EXPECT_FALSE(fs::exists(diary_)) << "ImportMail was not called";
  EXPECT_FALSE(fs::exists(feed_));
}

TEST_F(CheckMailTest, MailArrivingDuringAPassComesAsASecondBatchAndTheFeedIsBuiltAfterTheLast) {
  StartProgram();
  server_->Deliver(MakeMail({.subject = "first"}));
  std::vector<bool> feedDuringBatches;
  hooks_.afterBatch = [&](int batch) {
    feedDuringBatches.push_back(fs::exists(feed_));
    if (batch == 1) server_->Deliver(MakeMail({.subject = "second"}));
  };
  program_->CheckMail();
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(feedDuringBatches, (std::vector<bool>{false, false}));
  ASSERT_TRUE(fs::exists(feed_));
  const std::string feed = testsupport::ReadFile(feed_);
  EXPECT_NE(feed.find("first"), std::string::npos);
  EXPECT_NE(feed.find("second"), std::string::npos);
  EXPECT_EQ(server_->MessageCount(), 0u);
  EXPECT_EQ(ReceiveText(), basp21::kNoNewMailText);
  EXPECT_EQ(form_->LabelCaption(16), "2 通を記録");
}

TEST_F(CheckMailTest, OnlyRejectedMailLeavesTheFeedAsItWasAndDeletesTheFiles) {
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  server_->Deliver(MakeMail({.from = "stranger@example.net"}));
  server_->Deliver(MakeMail({.from = "other@example.net"}));
  program_->CheckMail();
  EXPECT_FALSE(fs::exists(feed_));
  EXPECT_TRUE(Subjects().empty());
  EXPECT_EQ(server_->MessageCount(), 0u);
  for (const auto& name : FilesIn(mailDir_)) EXPECT_EQ(name[0], '.') << name;
}

TEST_F(CheckMailTest, ThePassRunsAtTheIntervalsTickAndTheTimerRunsAgain) {
  Setting("POP3Interval", "3");
  StartProgram();
  ASSERT_TRUE(form_->TimerEnabled());
  server_->Deliver(MakeMail({.subject = "ticked"}));
  program_->TimerTick();
  program_->TimerTick();
  EXPECT_EQ(form_->LabelCaption(8), "2");
  EXPECT_EQ(server_->MessageCount(), 1u) << "no pass before the third tick";
  program_->TimerTick();
  EXPECT_EQ(form_->LabelCaption(8), "3");  // not updated by the pass itself
  EXPECT_EQ(Subjects(), std::vector<std::string>{"ticked"});
  EXPECT_EQ(program_->tickCounter(), 0);
  EXPECT_TRUE(form_->TimerEnabled());
  program_->TimerTick();
  EXPECT_EQ(form_->LabelCaption(8), "1");
}

TEST_F(CheckMailTest, AFailedPassIsShownTheTimerRunsAgainAndTheMailWaits) {
  Setting("POP3Interval", "1");
  StartProgram();
  form_->SetText(8, (root_ / "no-such-folder" / "diary.xml").string());
  server_->Deliver(MakeMail({.subject = "waits"}));
  testing::internal::CaptureStderr();
  program_->TimerTick();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string shown = form_->LabelCaption(16);
  EXPECT_TRUE(shown.starts_with(intake::PassFailureText(""))) << shown;
  EXPECT_NE(err.find(shown), std::string::npos) << err;
  EXPECT_TRUE(form_->TimerEnabled());
  EXPECT_EQ(server_->MessageCount(), 0u) << "received";
  EXPECT_EQ(intake::WaitingMailFiles(mailDir_).size(), 1u) << "and kept";

  // Mended, the next pass records the waiting mail once, and one that came
  // meanwhile; the journal tells the two apart.
  form_->SetText(8, diary_.string());
  server_->Deliver(MakeMail({.subject = "new"}));
  testing::internal::CaptureStderr();
  program_->TimerTick();
  const std::string mended = testing::internal::GetCapturedStderr();
  EXPECT_NE(mended.find(": received 1 from the server, handled 2 (1 waiting from before), "
                        "recorded 2 (MailID "),
            std::string::npos)
      << mended;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"waits", "new"}));
  EXPECT_TRUE(intake::WaitingMailFiles(mailDir_).empty());
  EXPECT_EQ(form_->LabelCaption(16), "2 通を記録");
}

TEST_F(CheckMailTest, ASecondCopyDoesNotPassWhileTheFirstHoldsTheLock) {
  StartProgram();
  server_->Deliver(MakeMail({.subject = "later"}));
  {
    auto held = intake::PassLock::TryAcquire(intake::PassLockFile());
    ASSERT_TRUE(held);
    // The copy that holds the lock has moved the counter on meanwhile.
    Setting("AttachFileID", "77");
    testing::internal::CaptureStderr();
    program_->CheckMail();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(form_->LabelCaption(16), intake::kBusyText);
    EXPECT_EQ(server_->MessageCount(), 1u);
    EXPECT_EQ(form_->LabelCaption(14), "77") << "never an older counter to store at the end";
  }
  program_->CheckMail();
  EXPECT_EQ(Subjects(), std::vector<std::string>{"later"});
}

TEST_F(CheckMailTest, AtTheCountersLimitThePassStopsWithAClearMessage) {
  Setting("AttachFileID", "2147483646");
  StartProgram();
  server_->Deliver(MakeMail({.subject = "last one"}));
  server_->Deliver(MakeMail({.subject = "no number left"}));
  testing::internal::CaptureStderr();
  program_->CheckMail();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(form_->LabelCaption(16), "1 通を記録 / " + intake::CounterExhausted().description());
  EXPECT_EQ(Subjects(), std::vector<std::string>{"last one"});
  EXPECT_EQ(FieldText(ReadDiary(diary_).back(), "MailID"), "2147483646");
  EXPECT_EQ(StoredSetting("AttachFileID"), "2147483647");
  EXPECT_EQ(intake::WaitingMailFiles(mailDir_).size(), 1u);
  EXPECT_TRUE(fs::exists(feed_)) << "the entry that was recorded gets its feed";
}

TEST_F(CheckMailTest, APassRemovesHalfWrittenFilesOfKilledPassesOnly) {
  StartProgram();
  fs::create_directories(diary_.parent_path());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
  std::vector<fs::path> removed = {
      diary_.parent_path() / (".diary.xml.tmp." + dead + ".0.4711"),
      mailDir_ / ("..quillpost3-batch.tmp." + dead + ".3.17"),
  };
  // Every state file in the prefix folder, whoever in the intake writes it.
  const fs::path states[] = {intake::DiaryStateFile(),      intake::FeedPendingFile(),
                             intake::FeedRecordFile(),      intake::ReceivedRecordFile(),
                             intake::VouchedRecordFile(),   intake::ReceivingMarkerFile(),
                             intake::UnpackingMarkerFile(), intake::RecentMailFile(),
                             intake::WebSizesPendingFile(), intake::PassLockFile()};
  for (const fs::path& state : states)
    removed.push_back(state.parent_path() /
                      ("." + state.filename().string() + ".tmp." + dead + ".1.2"));
  const fs::path prefix = intake::DiaryStateFile().parent_path();
  const std::vector<fs::path> kept = {
      diary_.parent_path() / (".diary.xml.tmp." + alive + ".0.4711"),  // a save going on
      diary_.parent_path() / (".rss.xml.tmp." + dead + ".0.1"),        // not ours
      diary_.parent_path() / ".diary.xml.tmp.notapid",
      prefix / (".Quillpost3.received.tmp." + alive + ".1.2"),
      prefix / (".Quillpost3.notice.tmp." + dead + ".1.2"),  // the notice mail's own
  };
  for (const auto& f : removed) testsupport::WriteFile(f, "half");
  for (const auto& f : kept) testsupport::WriteFile(f, "half");
  program_->CheckMail();
  for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

// Runs one pass and gives what it wrote on standard error.
std::string PassOutput(intake::Program& program) {
  testing::internal::CaptureStderr();
  program.CheckMail();
  return testing::internal::GetCapturedStderr();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CheckMailTest, EveryOutcomeOfAPassIsALineOnStandardError) {
  Setting("AttachFileID", "42");
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  const std::string recorded = MakeMail({.subject = "recorded", .body = "a private body text\r\n"});
  server_->Deliver(recorded);
  server_->Deliver(recorded);  // the same message once more: not recorded again
  server_->Deliver(MakeMail({.from = "Stranger <stranger@example.net>", .subject = "spam offer"}));
  server_->Deliver(MakeMail({.from = "Nobody", .subject = "no address"}));
  // Past the component's limit of parts: the writer's mail is kept.
  server_->Deliver(MakeMail(
      {.subject = "broken", .attachments = std::vector<Attachment>(1001, {"p.jpg", "P"})}));
  const std::string err = PassOutput(*program_);

  EXPECT_EQ(Subjects(), std::vector<std::string>{"recorded"});
  EXPECT_EQ(Count(err, "Quillpost3: pass "), 1u) << err;
  EXPECT_NE(err.find(": received 5 from the server, handled 5, recorded 1 (MailID 42), "
                     "rejected 2, failed 1, not recorded again 1, feed rebuilt\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("from stranger@example.net, subject \"spam offer\": not on the list"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("subject \"no address\": no sender"), std::string::npos) << err;
  EXPECT_NE(err.find("1000 parts"), std::string::npos) << "the limit is named: " << err;
  EXPECT_NE(err.find("the mail is now " + (mailDir_ / "failed").string()), std::string::npos)
      << err;
  EXPECT_EQ(Count(err, "not recorded again: "), 1u) << err;
  // Label16 tells of every outcome, its tooltip where the failed mail is,
  // and the journal says it too.
  EXPECT_EQ(form_->LabelCaption(16), "1 通を記録、2 通を拒否、1 通を失敗、1 通は記録済みの重複");
  const std::string failed = intake::FailedMailsText(1, mailDir_ / "failed");
  EXPECT_NE(form_->LabelToolTip(16).find(failed), std::string::npos) << form_->LabelToolTip(16);
  EXPECT_NE(err.find("Quillpost3: " + failed + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("private body"), std::string::npos) << "never a mail's body: " << err;
  EXPECT_EQ(err.find(server_->password()), std::string::npos) << err;

  // A pass with nothing to do still says so, in one line.
  const std::string quiet = PassOutput(*program_);
  EXPECT_EQ(form_->LabelCaption(16), basp21::kNoNewMailText);
  EXPECT_EQ(Count(quiet, "\n"), 1u) << quiet;
  EXPECT_NE(quiet.find(": received 0 from the server, handled 0, recorded 0, rejected 0, "
                       "failed 0\n"),
            std::string::npos)
      << quiet;
}

// The journal's line of that pass, without the program's name.
std::string PassLineOf(const std::string& err) {
  const std::string start = "Quillpost3: pass ";
  const size_t at = err.find(start);
  if (at == std::string::npos) return "(no pass line in: " + err + ")";
  const size_t from = at + start.size() - 5;
  return err.substr(from, err.find('\n', at) - from);
}

// After a pass that did something to mail, Label16 says what in one short
// line, and its tooltip holds the pass line and the last result; after one
// that did nothing, the receive's own text. The last receive's failure is
// never hidden behind the counts.
TEST_F(CheckMailTest, Label16SaysWhatThePassDidToMail) {
  Setting("POP3AllowMailAddress", "writer@example.com");
  StartProgram();
  server_->Deliver(MakeMail({.subject = "one"}));
  server_->Deliver(MakeMail({.from = "stranger@example.net", .subject = "offer"}));
  server_->Deliver(MakeMail({.subject = "two"}));
  std::string err = PassOutput(*program_);
  EXPECT_EQ(form_->LabelCaption(16), "2 通を記録、1 通を拒否");
  EXPECT_EQ(form_->LabelToolTip(16), PassLineOf(err) + "\n" + std::string(basp21::kNoNewMailText));

  err = PassOutput(*program_);
  EXPECT_EQ(form_->LabelCaption(16), basp21::kNoNewMailText);
  EXPECT_EQ(form_->LabelToolTip(16), "") << "the caption's own tooltip";

  // The receive after the first batch is refused: the counts and the refusal.
  server_->Deliver(MakeMail({.subject = "three"}));
  hooks_.afterBatch = [&](int) { form_->SetText(settings::box::POP3ServerPassword, "wrong-x"); };
  err = PassOutput(*program_);
  const std::string refused = ReceiveText();
  ASSERT_NE(refused, basp21::kNoNewMailText);
  EXPECT_EQ(form_->LabelCaption(16), "1 通を記録 / " + refused);
  EXPECT_EQ(form_->LabelToolTip(16), PassLineOf(err) + "\n" + refused);
  EXPECT_NE(err.find("Quillpost3: " + refused + "\n"), std::string::npos) << err;
}

// A pass cut short once its diary was saved never said what it recorded:
// the pass that finishes the batch names those entries.
TEST_F(CheckMailTest, APassThatFinishesAnInterruptedBatchNamesItsEntries) {
  Setting("AttachFileID", "42");
  StartProgram();
  server_->Deliver(MakeMail({.subject = "one"}));
  server_->Deliver(MakeMail({.subject = "two"}));
  hooks_.atBatchPoint = [](intake::BatchPoint p) {
    if (p == intake::BatchPoint::DiarySaved) throw std::runtime_error("cut short");
  };
  std::string err = PassOutput(*program_);
  hooks_.atBatchPoint = {};
  EXPECT_NE(err.find(", recorded 0, "), std::string::npos) << err;
  ASSERT_TRUE(fs::exists(intake::BatchRecordFile(mailDir_)));

  err = PassOutput(*program_);
  EXPECT_NE(err.find(", finished an interrupted batch that recorded 2 (MailID 42-43)"),
            std::string::npos)
      << err;
  EXPECT_EQ(form_->LabelCaption(16), "2 通を記録(中断した回の分)");
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(fs::exists(intake::BatchRecordFile(mailDir_)));
  EXPECT_TRUE(intake::WaitingMailFiles(mailDir_).empty());
}

// The feed writer gives no result and builds nothing where there is no
// diary: the journal says "feed rebuilt" only when a feed file was put in
// place.
TEST_F(CheckMailTest, TheJournalSaysFeedRebuiltOnlyWhenAFeedWasWritten) {
  StartProgram();
  // An earlier pass was cut short after it noted that a feed was owed.
  testsupport::WriteFile(intake::FeedPendingFile(), diary_.string() + "\n");
  std::string err = PassOutput(*program_);
  ASSERT_FALSE(fs::exists(diary_));
  EXPECT_FALSE(fs::exists(feed_));
  EXPECT_EQ(err.find("feed rebuilt"), std::string::npos) << err;

  server_->Deliver(MakeMail({.subject = "one"}));
  err = PassOutput(*program_);
  EXPECT_TRUE(fs::exists(feed_));
  EXPECT_NE(err.find(", feed rebuilt\n"), std::string::npos) << err;
}

// The feed follows its settings: a pass after a change of the title, the
// display page or the list size builds it anew without new mail; a pass
// after none leaves the feed file as it is.
TEST_F(CheckMailTest, AChangedFeedSettingRebuildsTheFeedAtTheNextPass) {
  StartProgram();
  for (const char* subject : {"one", "two", "three"})
    server_->Deliver(MakeMail({.subject = subject}));
  std::string err = PassOutput(*program_);
  ASSERT_NE(err.find(", feed rebuilt\n"), std::string::npos) << err;
  const auto items = [this] { return Count(testsupport::ReadFile(feed_), "<item "); };
  EXPECT_EQ(items(), 3u);
  // The writer puts each feed it builds in place as a new file.
  const auto inode = [this] {
    struct stat st {};
    return ::stat(feed_.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t first = inode();

  err = PassOutput(*program_);
  EXPECT_EQ(err.find("feed rebuilt"), std::string::npos) << "nothing changed: " << err;
  EXPECT_EQ(inode(), first);

  const struct {
    int box;
    const char* text;
    std::function<bool()> shows;
  } cases[] = {
      {settings::box::thisisTitle, "Renamed diary",
       [&] {
         return testsupport::ReadFile(feed_).find("<title>Renamed diary</title>") !=
                std::string::npos;
       }},
      {settings::box::WebURL, "http://other.example/show.asp",
       [&] {
         return testsupport::ReadFile(feed_).find("http://other.example/show.asp?Year=") !=
                std::string::npos;
       }},
      {settings::box::RSSListMax, "1", [&] { return items() > 0 && items() < 3; }},
      {settings::box::RSSListMax, "0", [&] { return items() == 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Text") + std::to_string(c.box) + " = " + c.text);
    ASSERT_FALSE(c.shows());
    form_->SetText(c.box, c.text);
    err = PassOutput(*program_);
    EXPECT_NE(err.find(", recorded 0, rejected 0, failed 0, feed rebuilt\n"), std::string::npos)
        << err;
    EXPECT_TRUE(c.shows());
    // Once built with it, the setting is the feed's: no more rebuilds.
    err = PassOutput(*program_);
    EXPECT_EQ(err.find("feed rebuilt"), std::string::npos) << err;
  }
  // So is a program started anew over the same settings.
  Setting("thisisTitle", "Renamed diary");
  Setting("WebURL", "http://other.example/show.asp");
  StartProgram();
  err = PassOutput(*program_);
  EXPECT_EQ(err.find("feed rebuilt"), std::string::npos) << err;
}

TEST_F(CheckMailTest, AFailedReceiveIsALineAndThePasswordAppearsNowhere) {
  const std::string wrong = "wrong-Pa55word-xyz";
  const struct {
    const char* what;
    std::function<std::unique_ptr<testsupport::ScopedEnv>()> arrange;
    std::string password;
  } cases[] = {
      {"a refused login", [] { return nullptr; }, wrong},
      {"an untrusted certificate",
       [] {
         // A trust store that does not hold the test server's authority.
         return std::make_unique<testsupport::ScopedEnv>("CURL_CA_BUNDLE",
                                                         "/etc/ssl/certs/ca-certificates.crt");
       },
       server_->password()},
  };
  for (const auto& c : cases) {
    if (!fs::exists("/etc/ssl/certs/ca-certificates.crt") &&
        std::string(c.what) == "an untrusted certificate")
      continue;
    Setting("POP3ServerPassword", c.password);
    Setting("POP3ServerPasswordFlg", "0");
    StartProgram();
    server_->Deliver(MakeMail({.subject = "stays"}));
    auto env = c.arrange();
    const std::string err = PassOutput(*program_);
    env.reset();
    const std::string shown = form_->LabelCaption(16);
    EXPECT_NE(shown, basp21::kNoNewMailText) << c.what;
    EXPECT_NE(err.find("Quillpost3: " + shown + "\n"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(Count(err, "Quillpost3: pass "), 1u) << err;
    EXPECT_EQ(err.find(c.password), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(shown.find(c.password), std::string::npos) << c.what;
    EXPECT_EQ(server_->MessageCount(), 1u) << c.what;
    server_->Clear();
  }
}

TEST_F(CheckMailTest, ABadSettingLeavesTheMailOnTheServer) {
  StartProgram();
  server_->Deliver(MakeMail({.subject = "waits on the server", .attachments = {{"a.jpg", "A"}}}));
  form_->SetText(settings::box::AttachFileDir, (root_ / "missing").string());
  const std::string err = PassOutput(*program_);
  EXPECT_TRUE(form_->LabelCaption(16).starts_with(intake::SettingFaultText(""))) << err;
  EXPECT_EQ(server_->MessageCount(), 1u);
  EXPECT_FALSE(fs::exists(diary_));
  form_->SetText(settings::box::AttachFileDir, attachDir_.string());
  PassOutput(*program_);
  EXPECT_EQ(Subjects(), std::vector<std::string>{"waits on the server"});
  EXPECT_EQ(server_->MessageCount(), 0u);
}

// Each pass leaves the diary state and the feed's checkpoint (a feed of the
// newest entries) naming the diary it saved by its stamp. From the second pass on, the save hands the
// checkpoint on and the feed takes the old bytes on the stamp's word (its
// checkpoint then holds no checksum); the feed lists every entry all the
// same.
TEST_F(CheckMailTest, EachPassLeavesTheStateAndTheFeedsCheckpointNamingTheSavedDiary) {
  Setting("RSSListMax", "15");  // the newest entries alone: read from the checkpoint
  StartProgram();
  auto expectNamed = [&](const char* when) -> std::string {
    SCOPED_TRACE(when);
    const auto stamp = diary::StampOf(diary_);
    const auto state = intake::ParseDiaryState(testsupport::ReadFile(intake::DiaryStateFile()));
    EXPECT_TRUE(stamp && state);
    if (!stamp || !state) return {};
    EXPECT_EQ(state->stamp, stamp);
    const std::string checkpoint = testsupport::ReadFile(intake::FeedCheckpointFile());
    EXPECT_NE(checkpoint.find("\nstamp\t" + diary::FormatStamp(*stamp) + "\n"), std::string::npos)
        << checkpoint;
    return checkpoint;
  };
  server_->Deliver(MakeMail({.subject = "one"}));
  program_->CheckMail();
  expectNamed("the first pass");
  for (const char* subject : {"two", "three"}) {
    server_->Deliver(MakeMail({.subject = subject}));
    program_->CheckMail();
    const std::string checkpoint = expectNamed(subject);
    EXPECT_NE(checkpoint.find("\nchecksum\tnone\n"), std::string::npos) << checkpoint;
  }
  EXPECT_EQ(Subjects().size(), 3u);
  const std::string feed = testsupport::ReadFile(feed_);
  size_t items = 0;
  for (size_t at = feed.find("<item "); at != std::string::npos; at = feed.find("<item ", at + 1))
    ++items;
  EXPECT_EQ(items, 3u) << feed;
}

}  // namespace
}  // namespace intake_test
