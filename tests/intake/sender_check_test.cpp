// The check of a listed sender's authentication, through whole passes: mail
// delivered to a real Dovecot on loopback, received by the registered mail
// component, judged by the Authentication-Results fields as the mail holds
// them, and recorded, kept in failed/ with its reason, or refused with a
// setting fault, by POP3SenderCheck and POP3AuthServID as start-up reads
// them from the hive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "failed_folder.h"
#include "intake_fixture.h"
#include "mail_folder.h"
#include "mailbox_site.h"
#include "report.h"
#include "settings/settings.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace intake_test {
namespace {

// The provider's server, as it names itself in the fields it adds.
constexpr const char* kProvider = "mx.provider.example";
const std::string P = std::string(kProvider) + "; ";

// A mail as the provider hands it out: its fields on top, topmost first.
std::string ProviderMail(const std::vector<std::string>& fields, MailToBuild mail) {
  std::string top;
  for (const auto& f : fields) top += "Authentication-Results: " + f + "\r\n";
  return top + MakeMail(mail);
}

// The value of the first header line of that name in a mail file.
std::string HeaderLine(const std::string& mail, const std::string& name) {
  const size_t at = mail.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 4;
  return mail.substr(from, mail.find("\r\n", from) - from);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SenderCheckTest : public MailboxSite {
 protected:
  void SetUp() override {
    MailboxSite::SetUp();
    Setting("POP3AllowMailAddress", "writer@example.jp,writer@mail.example.jp");
  }
  // One pass; what it wrote on standard error.
  std::string Pass() {
    testing::internal::CaptureStderr();
    program_->CheckMail();
    return testing::internal::GetCapturedStderr();
  }
  // Subject -> MailID of the diary's entries.
  std::map<std::string, std::string> Recorded() {
    std::map<std::string, std::string> out;
    if (!fs::exists(diary_)) return out;
    for (const auto& e : ReadDiary(diary_))
      out[FieldText(e, "M_Subject").value_or("?")] = FieldText(e, "MailID").value_or("?");
    return out;
  }
  // Subject -> reason text of the mails in failed/.
  std::map<std::string, std::string> Failed() {
    std::map<std::string, std::string> out;
    const fs::path failed = mailDir_ / intake::kFailedFolderName;
    if (!fs::exists(failed)) return out;
    for (const auto& name : FilesIn(failed)) {
      if (name.ends_with(intake::kReasonSuffix)) continue;
      const std::string mail = testsupport::ReadFile(failed / name);
      const fs::path reason = failed / (name + intake::kReasonSuffix);
      out[HeaderLine(mail, "Subject")] =
          fs::exists(reason) ? testsupport::ReadFile(reason) : "(no reason)";
    }
    return out;
  }
  // The mail files in a folder (the receiver's working files aside).
  std::vector<std::string> MailsIn(const fs::path& folder) const {
    std::vector<std::string> mails;
    for (const auto& name : FilesIn(folder))
      if (name.ends_with(".eml")) mails.push_back(name);
    return mails;
  }
};

// What the pass makes of one mail under each of the settings below: 'R'
// recorded, 'F' kept in failed/.
struct Row {
  const char* name;
  std::vector<std::string> fields;  // Authentication-Results, topmost first
  std::vector<std::string> from;    // one From field each
  const char* outcomes;             // by column
  // What the reason or the journal line says, without and with the pinned
  // authserv-id (the second empty: the same).
  const char* detail;
  const char* pinnedDetail = "";
};

struct Column {
  const char* name;
  const char* senderCheck;  // nullptr: not stored
  const char* authServId;   // nullptr: not stored
};
const Column kColumns[] = {
    {"POP3SenderCheck 0", "0", nullptr},
    {"POP3SenderCheck missing", nullptr, nullptr},
    {"POP3SenderCheck 1 with the authserv-id", "1", kProvider},
    {"POP3SenderCheck 2 with the authserv-id", "2", kProvider},
};

const std::vector<std::string> kWriter = {"writer@example.jp"};
const std::string kNoField = "no Authentication-Results field";
const std::string kNoPinnedField =
    std::string("no Authentication-Results field of authserv-id ") + kProvider;

const Row kRows[] = {
    {"dmarc pass",
     {P + "dkim=pass header.d=example.jp header.s=s1;\r\n\tspf=pass "
          "smtp.mailfrom=writer@example.jp;\r\n\tdmarc=pass (p=REJECT) header.from=example.jp"},
     kWriter,
     "RRRR",
     "dmarc=pass header.from=example.jp"},
    {"dmarc fail over an aligned spf pass",
     {P + "spf=pass smtp.mailfrom=bounce@example.jp; dkim=fail header.d=example.jp; "
          "dmarc=fail header.from=example.jp"},
     kWriter,
     "RFFF",
     "dmarc=fail (header.from=example.jp)"},
    {"none for every method",
     {P + "dkim=none; spf=none smtp.mailfrom=writer@example.jp; dmarc=none "
          "header.from=example.jp"},
     kWriter,
     "RFFF",
     "no aligned pass for example.jp: dkim=none"},
    {"a field that says none",
     {P + "none"},
     kWriter,
     "RFFF",
     "no aligned pass for example.jp: none"},
    {"neutral",
     {P + "spf=neutral smtp.mailfrom=writer@example.jp"},
     kWriter,
     "RFFF",
     "spf=neutral smtp.mailfrom=example.jp"},
    {"temperror",
     {P + "dkim=temperror header.d=example.jp; dmarc=temperror header.from=example.jp"},
     kWriter,
     "RFFF",
     "dkim=temperror header.d=example.jp, dmarc=temperror"},
    {"an aligned dkim pass alone",
     {P + "dkim=pass header.d=example.jp; spf=softfail smtp.mailfrom=x@elsewhere.example"},
     kWriter,
     "RRRR",
     "dkim=pass header.d=example.jp"},
    {"passes of another domain",
     {P + "dkim=pass header.d=evil.example; spf=pass smtp.mailfrom=forger@evil.example"},
     kWriter,
     "RFFF",
     "no aligned pass for example.jp: dkim=pass header.d=evil.example, spf=pass"},
    {"a forged pass below the provider's field",
     {P + "spf=fail smtp.mailfrom=forger@evil.example; dkim=none",
      "forger.example; dmarc=pass header.from=example.jp; dkim=pass header.d=example.jp"},
     kWriter,
     "RFFF",
     "no aligned pass for example.jp: spf=fail"},
    {"the sender's own pass, the provider adding none",
     {"forger.example; dmarc=pass header.from=example.jp"},
     kWriter,
     "RRRF",
     "dmarc=pass header.from=example.jp",
     kNoPinnedField.c_str()},
    {"the pinned provider's field below another server's",
     {"relay.example; dkim=fail header.d=example.jp", P + "dmarc=pass header.from=example.jp"},
     kWriter,
     "RFRR",
     "no aligned pass for example.jp: dkim=fail",
     "dmarc=pass header.from=example.jp"},
    {"the authserv-id in capitals",
     {"MX.Provider.Example; dmarc=pass header.from=example.jp"},
     kWriter,
     "RRRR",
     "dmarc=pass header.from=example.jp"},
    {"two From addresses, one authenticated",
     {P + "dkim=pass header.d=example.jp; dmarc=pass header.from=example.jp"},
     {"writer@example.jp", "friend@example.net"},
     "RFFF",
     "no aligned pass for example.net"},
    {"two From addresses, both authenticated",
     {P + "dkim=pass header.d=example.jp; dkim=pass header.d=example.net"},
     {"Writer <writer@example.jp>", "Friend <friend@example.net>"},
     "RRRR",
     "dkim=pass header.d=example.jp, dkim=pass header.d=example.net"},
    {"a subdomain's address signed by its parent",
     {P + "dkim=pass header.d=example.jp; spf=none smtp.mailfrom=writer@mail.example.jp"},
     {"writer@mail.example.jp"},
     "RRRR",
     "dkim=pass header.d=example.jp"},
    {"the parent's address signed by a subdomain",
     {P + "dkim=pass header.d=mail.example.jp; spf=pass smtp.mailfrom=bounce@mail.example.jp"},
     kWriter,
     "RFFF",
     "no aligned pass for example.jp: dkim=pass header.d=mail.example.jp"},
    {"broken syntax",
     {P + "dkim=pass header.d=example.jp (a comment never closed"},
     kWriter,
     "RRRF",
     "the topmost Authentication-Results field does not read",
     kNoPinnedField.c_str()},
    {"broken syntax on top, a pass below",
     {P + "dkim=pass;; spf", "forger.example; dmarc=pass header.from=example.jp"},
     kWriter,
     "RRRF",
     "the topmost Authentication-Results field does not read",
     kNoPinnedField.c_str()},
    {"no field at all", {}, kWriter, "RRRF", kNoField.c_str(), kNoPinnedField.c_str()},
    {"an encoded word in the envelope address",
     {P + "spf=pass "
          "smtp.mailfrom==?us-ascii?q?x=3B_dkim=3Dpass_header.d=3Dexample.jp_header.b=3D?=@evil."
          "example"},
     kWriter,
     "RFFF",
     "no aligned pass for example.jp: spf=pass smtp.mailfrom=evil.example"},
};

class SenderCheckTable : public SenderCheckTest, public ::testing::WithParamInterface<size_t> {};

// Every row of the table, delivered together with a stranger's mail that
// the provider authenticated, in one pass under the column's settings.
TEST_P(SenderCheckTable, EachFieldDecidesByTheSettings) {
  const size_t column = GetParam();
  const Column& c = kColumns[column];
  if (c.senderCheck) Setting("POP3SenderCheck", c.senderCheck);
  if (c.authServId) Setting("POP3AuthServID", c.authServId);
  StartProgram();
  for (const Row& r : kRows) {
    MailToBuild m{.from = r.from[0], .subject = r.name};
    for (size_t i = 1; i < r.from.size(); ++i) m.extraHeaders.push_back("From: " + r.from[i]);
    server_->Deliver(ProviderMail(r.fields, m));
  }
  server_->Deliver(ProviderMail({P + "dmarc=pass header.from=example.net"},
                                {.from = "stranger@example.net", .subject = "a stranger"}));
  const std::string err = Pass();

  const auto recorded = Recorded();
  const auto failed = Failed();
  const bool pinned = c.authServId != nullptr;
  int recordedCount = 0, failedCount = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(c.name) + ": " + r.name);
    const std::string detail = pinned && *r.pinnedDetail ? r.pinnedDetail : r.detail;
    if (r.outcomes[column] == 'R') {
      ++recordedCount;
      auto it = recorded.find(r.name);
      ASSERT_NE(it, recorded.end()) << err;
      EXPECT_FALSE(failed.count(r.name));
      // The journal line of the mail says what the check found; with the
      // check off there is nothing to say.
      const std::string line = " as MailID " + it->second + ": ";
      const size_t at = err.find(line);
      if (column == 0) {
        EXPECT_EQ(at, std::string::npos) << err;
      } else {
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(detail), std::string::npos) << err;
      }
    } else {
      ++failedCount;
      EXPECT_FALSE(recorded.count(r.name));
      auto it = failed.find(r.name);
      ASSERT_NE(it, failed.end()) << err;
      EXPECT_NE(it->second.find(detail), std::string::npos) << it->second;
      EXPECT_NE(it->second.find("差出人"), std::string::npos) << it->second;
    }
  }
  // The stranger's mail is deleted as ever, and nothing else is left.
  EXPECT_FALSE(recorded.count("a stranger"));
  EXPECT_FALSE(failed.count("a stranger"));
  EXPECT_NE(err.find("from stranger@example.net, subject \"a stranger\": not on the list"),
            std::string::npos)
      << err;
  EXPECT_TRUE(MailsIn(mailDir_).empty()) << "every mail recorded, deleted or in failed/";
  EXPECT_EQ(server_->MessageCount(), 0u);
  EXPECT_EQ(Count(err, "Quillpost3: failed "), static_cast<size_t>(failedCount)) << err;
  std::string label = std::to_string(recordedCount) + " 通を記録、1 通を拒否";
  if (failedCount) label += "、" + std::to_string(failedCount) + " 通を失敗";
  EXPECT_EQ(form_->LabelCaption(settings::label::ReceiveResult), label);
}

INSTANTIATE_TEST_SUITE_P(Columns, SenderCheckTable,
                         ::testing::Range(size_t{0}, std::size(kColumns)), [](const auto& info) {
                           std::string n = kColumns[info.param].name;
                           std::replace_if(
                               n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return n;
                         });

// A mode that cannot work stops the pass before any mail: the mail stays on
// the server, and Label16 and the journal name the value to mend.
TEST_F(SenderCheckTest, ASettingThatCannotWorkStopsThePassBeforeAnyMail) {
  const struct {
    const char* senderCheck;
    const char* authServId;
    const char* named;  // the value the fault names; nullptr: no fault
  } cases[] = {
      {"2", nullptr, "POP3AuthServID"},    {"2", " ", "POP3AuthServID"},
      {"3", kProvider, "POP3SenderCheck"}, {"yes", nullptr, "POP3SenderCheck"},
      {" 2\t", kProvider, nullptr},  // blanks around do not count
  };
  server_->Deliver(
      ProviderMail({P + "dmarc=pass header.from=example.jp"}, {.from = "writer@example.jp"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.senderCheck) + " / " + (c.authServId ? c.authServId : "(none)"));
    Setting("POP3SenderCheck", c.senderCheck);
    Setting("POP3AuthServID", c.authServId ? c.authServId : "");
    StartProgram();
    const std::string err = Pass();
    if (!c.named) {
      EXPECT_EQ(Recorded().size(), 1u) << err;
      break;
    }
    const std::string caption = form_->LabelCaption(settings::label::ReceiveResult);
    EXPECT_TRUE(caption.starts_with(intake::SettingFaultText(""))) << caption;
    EXPECT_NE(caption.find(std::string("設定 ") + c.named), std::string::npos) << caption;
    EXPECT_NE(err.find(std::string("設定 ") + c.named), std::string::npos) << err;
    EXPECT_EQ(server_->MessageCount(), 1u);
    EXPECT_TRUE(MailsIn(mailDir_).empty());
    EXPECT_FALSE(fs::exists(mailDir_ / intake::kFailedFolderName));
    EXPECT_FALSE(fs::exists(diary_));
  }
}

// Without an allow-list every sender passes, and nothing is checked.
TEST_F(SenderCheckTest, WithoutAnAllowListNothingIsChecked) {
  Setting("POP3AllowMailAddress", "");
  Setting("POP3SenderCheck", "2");
  Setting("POP3AuthServID", kProvider);
  StartProgram();
  server_->Deliver(ProviderMail({P + "dmarc=fail header.from=example.jp"},
                                {.from = "writer@example.jp", .subject = "unchecked"}));
  const std::string err = Pass();
  EXPECT_EQ(Recorded().count("unchecked"), 1u) << err;
  EXPECT_TRUE(Failed().empty());
}

// A person who moves a failed mail back vouches for it: it is recorded
// without the check, also when the pass that found it moved back stopped
// before its turn; the vouch goes with the mail.
TEST_F(SenderCheckTest, AMailMovedBackFromFailedIsRecordedWithoutTheCheck) {
  StartProgram();
  const std::string forged = ProviderMail({P + "dmarc=fail header.from=example.jp"},
                                          {.from = "writer@example.jp", .subject = "vouched"});
  server_->Deliver(forged);
  std::string err = Pass();
  const fs::path failed = mailDir_ / intake::kFailedFolderName;
  std::vector<std::string> kept = FilesIn(failed);
  ASSERT_EQ(kept.size(), 2u) << err;  // the mail and its reason
  const std::string name = kept[0].ends_with(intake::kReasonSuffix) ? kept[1] : kept[0];
  EXPECT_NE(testsupport::ReadFile(failed / (name + intake::kReasonSuffix)).find("dmarc=fail"),
            std::string::npos);

  // Moved back while the diary cannot be read: the pass stops before the
  // mail's turn, and the reason text has gone with the scan.
  fs::rename(failed / name, mailDir_ / name);
  testsupport::WriteFile(diary_, "not a diary");
  err = Pass();
  EXPECT_TRUE(fs::exists(mailDir_ / name)) << err;
  EXPECT_FALSE(fs::exists(failed / (name + intake::kReasonSuffix)));
  EXPECT_EQ(intake::VouchedFiles().size(), 1u);

  fs::remove(diary_);
  err = Pass();
  const auto recorded = Recorded();
  ASSERT_EQ(recorded.count("vouched"), 1u) << err;
  EXPECT_NE(err.find("recorded " + name + " as MailID " + recorded.at("vouched") +
                     ": 失敗フォルダーから戻されたメールのため"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(mailDir_ / name));
  EXPECT_TRUE(FilesIn(failed).empty());
  EXPECT_TRUE(intake::VouchedFiles().empty()) << "the vouch went with the mail";

  // A new mail of the same kind is checked as ever.
  server_->Deliver(ProviderMail({P + "dmarc=fail header.from=example.jp"},
                                {.from = "writer@example.jp", .subject = "again"}));
  err = Pass();
  EXPECT_EQ(Recorded().count("again"), 0u) << err;
  EXPECT_EQ(Failed().count("again"), 1u) << err;
}

}  // namespace
}  // namespace intake_test
