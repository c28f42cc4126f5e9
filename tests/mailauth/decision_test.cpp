// The decision over a mail's Authentication-Results fields (topmost first,
// as the header holds them) and its From addresses: one table of mails,
// each with the verdict and the detail a person would read.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "mailauth/authentication.h"

namespace mailauth {
namespace {

// One case: `fields`, `from` and `authServId` go into Decide, and `verdict` and `detail` are what
// has to come out. The detail is compared as a whole, so a change in its wording or in the order
// of the results breaks rows here.
struct Mail {
  // Also the name of the generated test, so it has to be unique in the table and made of letters
  // and digits.
  const char* name;
  // The order matters. Without a pinned id only the first field is read, and it decides even when
  // it is broken or of another version: an unclosed comment on top gives NoField, although a
  // well-formed pass stands right below it. Falling through to the next field would let a field
  // that came with the mail speak for the provider.
  std::vector<std::string> fields;
  std::vector<std::string> from;
  // Empty means that the topmost field counts. Otherwise the fields with this id count wherever
  // they stand, and the rest are ignored; the comparison leaves out case, surrounding spaces and
  // quotes. Several fields with the id are taken together, and a DMARC failure in one outweighs a
  // pass in another. A field that has the id but does not read is treated as if it were not there.
  const char* authServId;
  // NoField means that no field could be counted; NotAuthenticated means that one was read, or
  // that no usable From domain was given. DMARC goes first: a fail for the From domain decides
  // against the mail, even when dkim=pass header.d=example.jp would align with news.example.jp. A
  // temperror or none decides nothing and leaves the matter to DKIM and SPF.
  Verdict verdict;
  // For a pass, the results it rests on. For a DMARC failure, that result with its domain in
  // brackets. Otherwise the first From domain without a pass, followed by the results in the order
  // of the field. At most six are written out: of eight failed signatures the last two become "and
  // 2 more". Addresses are shortened to their domain.
  const char* detail;
};

// Failures name the row.
void PrintTo(const Mail& row, std::ostream* os) { *os << row.name; }

// The provider's server is mx.provider.example; the writer's domain example.jp.
const std::vector<std::string> kWriter = {"writer@example.jp"};

// Alignment, as the rows fix it: a domain counts for a From domain that is equal to it or lies
// below it. example.jp covers mail.example.jp, but mail.example.jp does not cover example.jp.
// Parts are compared whole, so ample.jp does not match although example.jp ends in it, and a
// top-level domain such as jp covers nothing. Case and a final dot make no difference. The rows
// copy kWriter while this table is initialised, so kWriter has to stay defined above it.
const Mail kMails[] = {
    // What the provider found.
    {"DmarcPass",
     {"mx.provider.example;\r\n\tdkim=pass header.d=example.jp header.s=k1;\r\n"
      "\tspf=pass smtp.mailfrom=writer@example.jp;\r\n"
      "\tdmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=example.jp"},
     kWriter,
     "",
     Verdict::Authenticated,
     "dmarc=pass header.from=example.jp"},
    {"DmarcFail",
     {"mx.provider.example; dkim=pass header.d=evil.example; spf=pass "
      "smtp.mailfrom=forger@evil.example; dmarc=fail (p=NONE) header.from=example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "dmarc=fail (header.from=example.jp)"},
    // A domain that asks for strict alignment: DMARC fails though the
    // signature of the parent domain aligns by the looser rule.
    {"DmarcFailOutweighsAParentSignature",
     {"mx.provider.example; dkim=pass header.d=example.jp; dmarc=fail header.from=news.example.jp"},
     {"writer@news.example.jp"},
     "",
     Verdict::NotAuthenticated,
     "dmarc=fail (header.from=news.example.jp)"},
    {"DmarcPassOfAnotherDomainIsNotOurs",
     {"mx.provider.example; dmarc=pass header.from=evil.example"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dmarc=pass header.from=evil.example"},
    {"DmarcTemperrorLeavesItToDkim",
     {"mx.provider.example; dkim=pass header.d=example.jp; dmarc=temperror header.from=example.jp"},
     kWriter,
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp"},
    {"DmarcHeaderFromWrittenAsAnAddress",
     {"mx.provider.example; dkim=pass header.d=example.jp; dmarc=fail "
      "header.from=writer@example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "dmarc=fail (header.from=example.jp)"},
    {"DmarcPassWithoutHeaderFrom",
     {"mx.provider.example; dmarc=pass"},
     kWriter,
     "",
     Verdict::Authenticated,
     "dmarc=pass"},
    {"DkimPassAligned",
     {"mx.provider.example; dkim=pass header.d=example.jp; spf=softfail"},
     kWriter,
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp"},
    {"DkimPassOfTheParentDomain",
     {"mx.provider.example; dkim=pass header.d=example.jp"},
     {"writer@mail.example.jp"},
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp"},
    {"DkimPassOfASubdomainIsNoParent",
     {"mx.provider.example; dkim=pass header.d=mail.example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=pass header.d=mail.example.jp"},
    {"DkimPassUnaligned",
     {"mx.provider.example; dkim=pass header.d=evil.example; spf=fail "
      "smtp.mailfrom=forger@evil.example"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=pass header.d=evil.example, spf=fail "
     "smtp.mailfrom=evil.example"},
    {"DkimPassOfADomainThatOnlyEndsAlike",
     {"mx.provider.example; dkim=pass header.d=ample.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=pass header.d=ample.jp"},
    {"DkimPassOfATopLevelDomain",
     {"mx.provider.example; dkim=pass header.d=jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=pass header.d=jp"},
    {"DkimPassNamingOnlyTheIdentity",
     {"mx.provider.example; dkim=pass header.i=@example.jp header.s=k1 header.b=Zm9v"},
     kWriter,
     "",
     Verdict::Authenticated,
     "dkim=pass header.i=example.jp"},
    {"DkimPassNamingNoDomain",
     {"mx.provider.example; dkim=pass header.s=k1"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=pass"},
    {"SpfPassAligned",
     {"mx.provider.example; spf=pass smtp.mailfrom=bounce+x=y@example.jp; dkim=none"},
     kWriter,
     "",
     Verdict::Authenticated,
     "spf=pass smtp.mailfrom=example.jp"},
    {"SpfPassOfABareDomain",
     {"mx.provider.example; spf=pass smtp.mailfrom=example.jp"},
     kWriter,
     "",
     Verdict::Authenticated,
     "spf=pass smtp.mailfrom=example.jp"},
    {"SpfPassUnaligned",
     {"mx.provider.example; spf=pass smtp.mailfrom=list@lists.other.example; dkim=none"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: spf=pass smtp.mailfrom=lists.other.example, dkim=none"},
    {"SpfPassOnlyForTheGreeting",
     {"mx.provider.example; spf=pass smtp.helo=mail.example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: spf=pass"},
    {"NeutralTemperrorAndNone",
     {"mx.provider.example; dkim=temperror (DNS timed out) header.d=example.jp; "
      "spf=neutral smtp.mailfrom=example.jp; dmarc=none header.from=example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=temperror header.d=example.jp, spf=neutral "
     "smtp.mailfrom=example.jp, dmarc=none header.from=example.jp"},
    {"ProviderCheckedNothing",
     {"mx.provider.example 1; none"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: none"},
    {"OnlyUnknownMethods",
     {"mx.provider.example; arc=pass (i=1); x-reputation=pass policy.score=good"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: no dkim, spf or dmarc result"},
    {"UnknownMethodVersion",
     {"mx.provider.example; dkim/2=pass header.d=example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: no dkim, spf or dmarc result"},
    {"ManySignaturesNamedAFew",
     {"mx.provider.example; dkim=fail header.d=a.example; dkim=fail header.d=b.example; "
      "dkim=fail header.d=c.example; dkim=fail header.d=d.example; dkim=fail header.d=e.example; "
      "dkim=fail header.d=f.example; dkim=fail header.d=g.example; dkim=fail header.d=h.example"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=fail header.d=a.example, dkim=fail header.d=b.example, "
     "dkim=fail header.d=c.example, dkim=fail header.d=d.example, dkim=fail header.d=e.example, "
     "dkim=fail header.d=f.example and 2 more"},

    // Which field counts.
    {"NoField", {}, kWriter, "", Verdict::NoField, "no Authentication-Results field"},
    {"ForgedPassBelowTheProvidersField",
     {"mx.provider.example; spf=fail smtp.mailfrom=forger@evil.example; dkim=none; "
      "dmarc=fail header.from=example.jp",
      "mx.provider.example; dkim=pass header.d=example.jp; dmarc=pass header.from=example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "dmarc=fail (header.from=example.jp)"},
    {"ForgedPassBelowABrokenField",
     {"mx.provider.example; dkim=pass (unclosed",
      "mx.provider.example; dkim=pass header.d=example.jp"},
     kWriter,
     "",
     Verdict::NoField,
     "the topmost Authentication-Results field does not read"},
    {"TopmostFieldOfAnotherVersion",
     {"mx.provider.example 2; dkim=pass header.d=example.jp"},
     kWriter,
     "",
     Verdict::NoField,
     "the topmost Authentication-Results field is of version 2"},
    {"PinnedIdIgnoresTheSendersPass",
     {"relay.provider.example; none",
      "forger.example; dkim=pass header.d=example.jp; dmarc=pass header.from=example.jp",
      "MX.Provider.Example; dkim=fail (bad signature) header.d=example.jp"},
     kWriter,
     "mx.provider.example",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=fail header.d=example.jp"},
    {"PinnedIdBelowAnInnerHop",
     {"relay.provider.example; none", "mx.provider.example; dkim=pass header.d=example.jp"},
     kWriter,
     " mx.provider.example ",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp"},
    {"InnerHopOnTopWithoutPinnedId",
     {"relay.provider.example; none", "mx.provider.example; dkim=pass header.d=example.jp"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: none"},
    {"PinnedIdInQuotes",
     {"\"mx.provider.example\"; spf=pass smtp.mailfrom=example.jp"},
     kWriter,
     "mx.provider.example",
     Verdict::Authenticated,
     "spf=pass smtp.mailfrom=example.jp"},
    {"PinnedIdFieldsTogether",
     {"mx.provider.example; dmarc=pass header.from=example.jp",
      "mx.provider.example; dkim=fail header.d=example.jp"},
     kWriter,
     "mx.provider.example",
     Verdict::Authenticated,
     "dmarc=pass header.from=example.jp"},
    {"PinnedIdFailureOfOneFieldOutweighsAPassOfAnother",
     {"mx.provider.example; dmarc=fail header.from=example.jp",
      "mx.provider.example; dmarc=pass header.from=example.jp"},
     kWriter,
     "mx.provider.example",
     Verdict::NotAuthenticated,
     "dmarc=fail (header.from=example.jp)"},
    {"PinnedIdNotFound",
     {"forger.example; dkim=pass header.d=example.jp"},
     kWriter,
     "mx.provider.example",
     Verdict::NoField,
     "no Authentication-Results field of authserv-id mx.provider.example"},
    {"PinnedIdOnlyInABrokenField",
     {"mx.provider.example; dkim=pass header.d="},
     kWriter,
     "mx.provider.example",
     Verdict::NoField,
     "no Authentication-Results field of authserv-id mx.provider.example"},

    // From addresses.
    {"TwoFromAddressesOfOneDomain",
     {"mx.provider.example; dmarc=pass"},
     {"writer@example.jp", "editor@example.jp"},
     "",
     Verdict::Authenticated,
     "dmarc=pass"},
    {"TwoFromAddressesOneForged",
     {"mx.provider.example; dkim=pass header.d=evil.example"},
     {"forger@evil.example", "writer@example.jp"},
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dkim=pass header.d=evil.example"},
    {"TwoFromAddressesBothSigned",
     {"mx.provider.example; dkim=pass header.d=example.jp; dkim=pass header.d=other.example"},
     {"writer@example.jp", "guest@other.example"},
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp, dkim=pass header.d=other.example"},
    // Which of two domains a DMARC result without header.from is about
    // cannot be told.
    {"TwoFromDomainsAndDmarcWithoutHeaderFrom",
     {"mx.provider.example; dmarc=pass"},
     {"writer@example.jp", "guest@other.example"},
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: dmarc=pass"},
    {"NoFromAddress",
     {"mx.provider.example; dmarc=pass"},
     {},
     "",
     Verdict::NotAuthenticated,
     "no From address"},
    {"FromAddressWithoutDomain",
     {"mx.provider.example; dmarc=pass"},
     {"writer"},
     "",
     Verdict::NotAuthenticated,
     "no domain in the From address"},
    {"DomainsCompareWithoutCase",
     {"mx.provider.example; dkim=pass header.d=Example.JP."},
     {"Writer@EXAMPLE.jp"},
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=Example.JP."},
    {"Utf8DomainAsGiven",
     {"mx.provider.example; dkim=pass header.d=例え.jp"},
     {"writer@例え.jp"},
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=例え.jp"},
    {"Utf8DomainIsNotItsAsciiForm",
     {"mx.provider.example; dkim=pass header.d=xn--r8jz45g.jp"},
     {"writer@例え.jp"},
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for 例え.jp: dkim=pass header.d=xn--r8jz45g.jp"},
    {"CommentsAndQuotedStrings",
     {"mx.provider.example (\"quoted\" (nested)); dkim=pass (ok) header.d=(here)\"example.jp\""},
     kWriter,
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp"},
    {"VersionsOfOne",
     {"mx.provider.example 1; dkim/1=pass header.d=example.jp"},
     kWriter,
     "",
     Verdict::Authenticated,
     "dkim=pass header.d=example.jp"},
    // The sender's envelope address as the provider copies it, an encoded
    // word that decoded would read "x; dkim=pass header.d=example.jp ...":
    // as written, it is one address of evil.example.
    {"EncodedWordInAnAddressStaysText",
     {"mx.provider.example; spf=fail "
      "smtp.mailfrom==?us-ascii?q?x=3B_dkim=3Dpass_header.d=3Dexample.jp_policy.x=3Dy?=@evil."
      "example"},
     kWriter,
     "",
     Verdict::NotAuthenticated,
     "no aligned pass for example.jp: spf=fail smtp.mailfrom=evil.example"},
    {"BrokenSyntax",
     {"mx.provider.example dkim=pass header.d=example.jp"},
     kWriter,
     "",
     Verdict::NoField,
     "the topmost Authentication-Results field does not read"},
};

// Holds no state: each row becomes a test of its own, so one failing row does not hide the others.
class SenderDecision : public ::testing::TestWithParam<Mail> {};

TEST_P(SenderDecision, SaysWhatTheCountedFieldsSay) {
  const Mail& m = GetParam();
  // The domain of a DKIM result is header.d, or header.i when that is missing; for SPF it is
  // smtp.mailfrom, and smtp.helo does not count. Comments and folded lines are skipped and quotes
  // removed, so header.d=(here)"example.jp" reads as example.jp. An encoded word is not decoded:
  // decoding could turn part of an address into a result of its own. Methods other than dkim, spf
  // and dmarc, and methods of an unknown version, are passed over.
  const auto d = Decide(m.fields, m.from, m.authServId);
  // Both checks are EXPECTs, so a wrong verdict is reported together with the detail that explains
  // it.
  EXPECT_EQ(d.verdict, m.verdict);
  EXPECT_EQ(d.detail, m.detail);
}

// The names come from the rows in place of running numbers, so a single case can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(MailAuth, SenderDecision, ::testing::ValuesIn(kMails),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SenderDecisionDetail, StaysOneBoundedLine) {
  // A quoted value may hold a tab, and a field may be long: the detail,
  // which goes into a reason file and a journal line, is one line.
  const std::string longDomain = std::string(300, 'a') + ".example";
  // Neither domain aligns with example.jp, so the detail takes its longest form and lists both
  // results, the overlong one first.
  const auto d =
      Decide(std::vector<std::string>{"mx.provider.example; dmarc=fail header.from=\"" +
                                      longDomain + "\"; dkim=pass header.d=\"tab\there.example\""},
             kWriter, "");
  EXPECT_EQ(d.verdict, Verdict::NotAuthenticated);
  // The tab is replaced by a space, not dropped: the name reads "tab here.example".
  EXPECT_EQ(d.detail.find('\t'), std::string::npos);
  // This result comes after the overlong one, so finding it shows that the long value was
  // shortened by itself and not the line cut at its end.
  EXPECT_NE(d.detail.find("tab here.example"), std::string::npos) << d.detail;
  // Uncut, the line would be exactly 400 bytes: 32 for the opening, 23 + 308 for the DMARC result
  // and 37 for the DKIM result with its comma. The limit therefore fails as soon as nothing is
  // shortened.
  EXPECT_LT(d.detail.size(), 400u) << d.detail;
  // The cut has to be visible to the reader. The mark takes three bytes in UTF-8, which count
  // towards the size above.
  EXPECT_NE(d.detail.find("…"), std::string::npos) << d.detail;
}

}  // namespace
}  // namespace mailauth
