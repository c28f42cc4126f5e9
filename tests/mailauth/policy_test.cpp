// POP3SenderCheck over the three verdicts, with and without POP3AuthServID,
// for mails moved back from the failed folder too: one table of what the
// intake is told to do, with the reason or note it shows.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mailauth/authentication.h"

namespace mailauth {
namespace {

// CheckSender gets this list beside the fields. Its domain is the one that both dmarc results
// below name in header.from, so the two samples differ in the verdict and not in whose mail it is.
const std::vector<std::string> kWriter = {"writer@example.jp"};
const std::vector<std::string> kPassing = {
    "mx.provider.example; dkim=pass header.d=example.jp; dmarc=pass header.from=example.jp"};
// The dkim result passes, but for evil.example, while dmarc fails for example.jp. The rows that
// end in Fail on this sample expect the dmarc failure as the reason: a pass for another domain
// must not speak for the writer.
const std::vector<std::string> kFailing = {
    "mx.provider.example; dkim=pass header.d=evil.example; dmarc=fail header.from=example.jp"};
const std::vector<std::string> kNoField = {};
// The sender's own field alone: with the provider's id pinned, no field counts.
const std::vector<std::string> kOnlyForged = {
    "forger.example; dkim=pass header.d=example.jp; dmarc=pass header.from=example.jp"};

// One row is one call: senderCheck and authServId make the settings, fields and vouched describe
// the mail, the rest is the expected outcome. nullopt is a setting that is absent, "" one that is
// there but empty; both have a row.
struct Case {
  const char* name;
  std::optional<std::string> senderCheck;
  std::string authServId;
  std::vector<std::string> fields;
  bool vouched;
  Action action;
  const char* text;     // the reason, or the note of a recorded mail
  const char* setting;  // of a setting fault
};

// Failures name the row.
void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

const char kNotAuthenticated[] =
    "差出人がメールサービスに認証されていません: dmarc=fail (header.from=example.jp)";
const char kAuthenticated[] =
    "差出人はメールサービスに認証されています: dmarc=pass header.from=example.jp";
const char kVouched[] =
    "失敗フォルダーから戻されたメールのため、差出人の認証を確かめずに記録しました";
const char kNeedsServId[] =
    "POP3SenderCheck が 2 のときは、メールサービスの authserv-id (受け取ったメールの一番上の "
    "Authentication-Results の最初の語) を指定してください";

// By senderCheck: 0 records even a failure, 1 stops a failing verdict but not a missing one, 2
// stops both. Vouched turns a Fail of 1 or 2 into Record with its own note, but does not outrank a
// setting fault: the rows with the blank id and with "3" are vouched and still end in
// SettingFault.
const Case kCases[] = {
    {"OffRecordsAFailure", "0", "", kFailing, false, Action::Record, "", ""},
    {"OffIgnoresAPinnedId", "0", "mx.provider.example", kOnlyForged, false, Action::Record, "", ""},
    {"DefaultFailsAFailure", std::nullopt, "", kFailing, false, Action::Fail, kNotAuthenticated,
     ""},
    {"EmptyIsTheDefault", "", "", kFailing, false, Action::Fail, kNotAuthenticated, ""},
    {"OneFailsAFailure", " 1 ", "", kFailing, false, Action::Fail, kNotAuthenticated, ""},
    {"OneRecordsAPass", "1", "", kPassing, false, Action::Record, kAuthenticated, ""},
    {"OneRecordsWithoutFieldAndSaysSo", "1", "", kNoField, false, Action::Record,
     "メールサービスは差出人を認証していません: no Authentication-Results field", ""},
    {"OneWithPinnedIdRecordsTheForgedOnesAsUnauthenticated", "1", "mx.provider.example",
     kOnlyForged, false, Action::Record,
     "メールサービスは差出人を認証していません: no Authentication-Results field of authserv-id "
     "mx.provider.example",
     ""},
    {"OneRecordsAVouchedFailure", "1", "", kFailing, true, Action::Record, kVouched, ""},
    {"TwoRecordsAPass", "2", "mx.provider.example", kPassing, false, Action::Record, kAuthenticated,
     ""},
    {"TwoFailsAFailure", "2", "mx.provider.example", kFailing, false, Action::Fail,
     kNotAuthenticated, ""},
    {"TwoFailsWithoutField", "2", "mx.provider.example", kOnlyForged, false, Action::Fail,
     "メールサービスによる差出人の認証の記録がありません: no Authentication-Results field of "
     "authserv-id mx.provider.example",
     ""},
    {"TwoRecordsAVouchedMail", "2", "mx.provider.example", kNoField, true, Action::Record, kVouched,
     ""},
    {"TwoWithoutIdIsASettingFault", "2", "", kPassing, false, Action::SettingFault, kNeedsServId,
     "POP3AuthServID"},
    {"TwoWithABlankIdIsASettingFault", "2", " \t", kPassing, true, Action::SettingFault,
     kNeedsServId, "POP3AuthServID"},
    {"AnotherValueIsASettingFault", "3", "mx.provider.example", kPassing, true,
     Action::SettingFault,
     "「3」は使えません。0 (確かめない)、1 (認証されなかったメールを失敗フォルダーへ)、2 "
     "(認証されたメールだけを記録) のどれかにしてください",
     "POP3SenderCheck"},
    {"AWordIsASettingFault", "on", "", kPassing, false, Action::SettingFault,
     "「on」は使えません。0 (確かめない)、1 (認証されなかったメールを失敗フォルダーへ)、2 "
     "(認証されたメールだけを記録) のどれかにしてください",
     "POP3SenderCheck"},
};

class SenderCheck : public ::testing::TestWithParam<Case> {};

TEST_P(SenderCheck, TellsTheIntakeWhatToDo) {
  const Case& c = GetParam();
  const SenderCheckSettings settings{c.senderCheck, c.authServId};
  const Outcome o = CheckSender(settings, c.fields, kWriter, c.vouched);
  EXPECT_EQ(o.action, c.action);
  // A recorded mail carries its message in note, the other outcomes in reason. The one not used
  // must stay empty, which the branch below checks.
  EXPECT_EQ(o.action == Action::Record ? o.note : o.reason, c.text);
  EXPECT_EQ(o.setting, c.setting);
  if (o.action == Action::Record)
    EXPECT_EQ(o.reason, "");
  else
    EXPECT_EQ(o.note, "");

  // The pass asks for the setting fault before any mail: it must find the
  // same one that the mail would.
  const auto fault = SenderCheckFault(settings);
  // Checked both ways, a fault too many and a fault missed. SenderCheckFault sees neither fields
  // nor the vouched flag, so the answer has to follow from the settings alone.
  ASSERT_EQ(fault.has_value(), c.action == Action::SettingFault);
  if (fault) {
    EXPECT_EQ(fault->reason, o.reason);
    EXPECT_EQ(fault->setting, o.setting);
  }
}

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(MailAuth, SenderCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailauth
