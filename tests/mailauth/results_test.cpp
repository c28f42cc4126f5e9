// The reader of the Authentication-Results field: each field of the table
// read and printed in the canonical form (which shows everything the reader
// kept), and read back from that form as the same. Fields that break the
// grammar read as nothing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "results.h"

namespace mailauth {
namespace {

// field is what goes in, canonical the exact text PrintAuthResults must give for it.
struct Readable {
  const char* name;
  const char* field;
  const char* canonical;
};

// Failures name the row.
void PrintTo(const Readable& row, std::ostream* os) { *os << row.name; }

const Readable kReadable[] = {
    {"ProviderFieldFoldedWithComments",
     "mx.provider.example;\r\n"
     "\tdkim=pass (2048-bit key; unprotected) header.d=example.jp header.i=@example.jp\r\n"
     "\t header.s=mail2024 header.b=Qx7/Lm+3;\r\n"
     "\tspf=pass (mx.provider.example: domain of bounce-41@example.jp designates\r\n"
     "\t 192.0.2.17 as permitted sender) smtp.mailfrom=bounce-41@example.jp;\r\n"
     "\tdmarc=pass (p=QUARANTINE sp=NONE dis=NONE) header.from=example.jp",
     "mx.provider.example; dkim=pass header.d=example.jp header.i=@example.jp header.s=mail2024 "
     "header.b=\"Qx7/Lm+3\"; spf=pass smtp.mailfrom=bounce-41@example.jp; dmarc=pass "
     "header.from=example.jp"},
    {"FoldedWithBareLineFeeds", "mx.provider.example;\n dkim=pass\n\theader.d=example.jp\n",
     "mx.provider.example; dkim=pass header.d=example.jp"},
    {"NoneWithVersion", "mx.provider.example 1; none", "mx.provider.example 1; none"},
    {"NoneInCapitals", "mx.provider.example (no checks here);NONE", "mx.provider.example; none"},
    {"VersionWithLeadingZeros", "mx.provider.example 001 ; spf=pass smtp.mailfrom=example.jp",
     "mx.provider.example 001; spf=pass smtp.mailfrom=example.jp"},
    {"MethodVersionWithBlanksAround",
     "mx.provider.example; dkim / 1 = pass header . d = example.jp",
     "mx.provider.example; dkim/1=pass header.d=example.jp"},
    {"QuotedAuthservIdAndValues",
     "\"mx provider\"; dkim=pass header.d=\"example.jp\" header.b=\"a\\\"b\"",
     "\"mx provider\"; dkim=pass header.d=example.jp header.b=\"a\\\"b\""},
    {"NestedCommentsWithQuotedPairs",
     "mx.provider.example (outer (inner \\) still inner) (second)); (before)spf(a)=(b)pass"
     "(c)smtp.mailfrom(d)=(e)example.jp(f)",
     "mx.provider.example; spf=pass smtp.mailfrom=example.jp"},
    {"ReasonQuotedAndAsToken",
     "mx.provider.example; dkim=fail reason=\"signature did not verify\" header.d=example.jp; "
     "dmarc=fail reason=policy header.from=example.jp",
     "mx.provider.example; dkim=fail reason=\"signature did not verify\" header.d=example.jp; "
     "dmarc=fail reason=policy header.from=example.jp"},
    {"NamesLowerCasedValuesKept", "MX.Provider.Example; DKIM=PASS Header.D=Example.JP",
     "MX.Provider.Example; dkim=pass header.d=Example.JP"},
    {"UnknownMethodsAndTypes",
     "mx.provider.example; x-score/2=ok policy.x-rule=7 (of 9); arc=pass (i=1 spf=pass); "
     "iprev=pass policy.iprev=192.0.2.17; auth=pass smtp.auth=writer@example.jp",
     "mx.provider.example; x-score/2=ok policy.x-rule=7; arc=pass; iprev=pass "
     "policy.iprev=192.0.2.17; auth=pass smtp.auth=writer@example.jp"},
    {"AddressValues",
     "mx.provider.example; spf=fail smtp.mailfrom=\"two words\"@example.jp; "
     "spf=pass smtp.mailfrom=first.last (comment) @example.jp; "
     "spf=pass smtp.mailfrom=bounces+a=b@mail.example.jp",
     "mx.provider.example; spf=fail smtp.mailfrom=\"two words@example.jp\"; spf=pass "
     "smtp.mailfrom=first.last@example.jp; spf=pass smtp.mailfrom=bounces+a=b@mail.example.jp"},
    {"ValueEndingInADotBeforeAnAddress",
     "mx.provider.example; dmarc=fail header.from=example. policy.x=a@example.jp",
     "mx.provider.example; dmarc=fail header.from=example. policy.x=a@example.jp"},
    {"OneSemicolonAfterTheLast", "mx.provider.example; dkim=pass header.d=example.jp;   ",
     "mx.provider.example; dkim=pass header.d=example.jp"},
    {"QuotedValueTouchingTheNextProperty",
     "mx.provider.example; dkim=pass header.d=\"example.jp\"header.s=k1",
     "mx.provider.example; dkim=pass header.d=example.jp header.s=k1"},
    {"MethodNamedNoneIsAResult", "mx.provider.example; none=pass",
     "mx.provider.example; none=pass"},
    {"Utf8InCommentsAndDomains", "mx.provider.example; dkim=pass (署名は正しい) header.d=例え.jp",
     "mx.provider.example; dkim=pass header.d=例え.jp"},
};

class AuthResultsReadable : public ::testing::TestWithParam<Readable> {};

TEST_P(AuthResultsReadable, ReadsPrintsAndReadsBackTheSame) {
  const auto field = ParseAuthResults(GetParam().field);
  ASSERT_TRUE(field) << GetParam().field;
  const std::string printed = PrintAuthResults(*field);
  EXPECT_EQ(printed, GetParam().canonical);
  // Reads the text just printed, not the canonical column, so the round trip is tested even when
  // the comparison above has failed.
  const auto again = ParseAuthResults(printed);
  ASSERT_TRUE(again) << printed;
  // Compares the two records, not their text: a part that the printer changed or left out would
  // show here as a difference between the readings.
  EXPECT_EQ(*again, *field);
}

INSTANTIATE_TEST_SUITE_P(MailAuth, AuthResultsReadable, ::testing::ValuesIn(kReadable),
                         [](const auto& info) { return std::string(info.param.name); });

// There is no expected text: the right answer is no value at all, not a field read up to its
// fault.
struct Broken {
  const char* name;
  const char* field;
};

// Failures name the row.
void PrintTo(const Broken& row, std::ostream* os) { *os << row.name; }

// Many rows are one small step from a readable one. A semicolon may end the last result, but may
// not follow the authserv-id alone or be doubled. A quoted property value may touch the next
// property, a quoted reason may not. A line break between parts is a fold only with a blank or tab
// after it, and no fold may split a domain. One broken part spoils the whole field, as in
// EmptyResinfo, where both results are well formed.
const Broken kBroken[] = {
    {"Empty", ""},
    {"OnlyBlanks", "  \t "},
    {"NoResult", "mx.provider.example"},
    {"OnlySemicolon", "mx.provider.example;"},
    // A field that starts with a result: the authserv-id is missing.
    {"NoAuthservId", "spf=pass (sender IP is 192.0.2.17) smtp.mailfrom=example.jp"},
    {"CommentNotClosed", "mx.provider.example; dkim=pass (good key"},
    {"CommentClosedTooOften", "mx.provider.example; dkim=pass (good key))"},
    {"QuoteNotClosed", "mx.provider.example; dkim=fail reason=\"no key"},
    {"QuotedPairAtTheEnd", "mx.provider.example; dkim=pass (\\"},
    {"NoneAndResults", "mx.provider.example; none; dkim=pass"},
    {"ResultsAndNone", "mx.provider.example; dkim=pass; none"},
    {"MethodWithoutResult", "mx.provider.example; dkim"},
    {"EmptyResult", "mx.provider.example; dkim="},
    {"EmptyResinfo", "mx.provider.example; dkim=pass;; spf=pass"},
    {"KeywordEndingInHyphen", "mx.provider.example; dkim-=pass"},
    {"VersionWithoutDigits", "mx.provider.example; dkim/=pass"},
    {"FieldVersionNotDigits", "mx.provider.example 1x; none"},
    {"PropertyWithoutValue", "mx.provider.example; dkim=pass header.d="},
    {"PropertyWithoutName", "mx.provider.example; dkim=pass header=example.jp"},
    {"PropertyWithoutEquals", "mx.provider.example; dkim=pass header.d"},
    {"TwoWordsAsValue", "mx.provider.example; dkim=pass header.d=example jp"},
    {"ReasonAfterProperty", "mx.provider.example; dkim=pass header.d=example.jp reason=late"},
    {"TwoReasons", "mx.provider.example; dkim=pass reason=one reason=two"},
    {"QuotedReasonTouchingProperty", "mx.provider.example; dkim=pass reason=\"x\"header.d=a.jp"},
    {"ControlCharacter", "mx.provider.example; dkim=pass header.d=exa\x01mple.jp"},
    {"LineBreakWithoutBlank", "mx.provider.example;\r\ndkim=pass"},
    // The obsolete local part, with blanks around its dots, would let a
    // value run on over the next property: "a." and "b@example.jp" or
    // "a. header.s=b@example.jp"?
    {"ObsoleteLocalPart", "mx.provider.example; spf=pass smtp.mailfrom=first . last@example.jp"},
    {"AddressWithOneLabelDomain", "mx.provider.example; spf=pass smtp.mailfrom=writer@localhost"},
    {"FoldInsideDomain", "mx.provider.example; dkim=pass header.d=example\r\n .jp"},
};

class AuthResultsBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(AuthResultsBroken, ReadsAsNothing) {
  EXPECT_FALSE(ParseAuthResults(GetParam().field)) << GetParam().field;
}

INSTANTIATE_TEST_SUITE_P(MailAuth, AuthResultsBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// The length 27 is the 25 characters up to the end of "none", the NUL and the x. Cut off at the
// NUL, the text would be a readable field, so only a reader that goes by the length refuses it.
TEST(AuthResultsReader, NulInsideBreaksTheField) {
  // The value is taken by its length, not up to a NUL: a NUL is a control
  // character inside it.
  EXPECT_FALSE(ParseAuthResults(std::string_view("mx.provider.example; none\0x", 27)));
}

// A reader that called itself for each level would need 200,000 nested calls here and could run
// out of stack. The comment has to be passed over in a loop that tracks its depth.
TEST(AuthResultsReader, DeeplyNestedCommentsReadWithoutRecursion) {
  const size_t depth = 200000;
  const std::string comment = std::string(depth, '(') + "deep" + std::string(depth, ')');
  const auto field =
      ParseAuthResults("mx.provider.example; dkim=pass " + comment + " header.d=example.jp");
  ASSERT_TRUE(field);
  EXPECT_EQ(PrintAuthResults(*field), "mx.provider.example; dkim=pass header.d=example.jp");
  // One parenthesis short: 200,000 opened, 199,999 closed. The comment is still open at the end of
  // the text, so the depth must be kept exactly.
  EXPECT_FALSE(ParseAuthResults("mx.provider.example; dkim=pass " + std::string(depth, '(') +
                                std::string(depth - 1, ')')));
}

// The round trip above would not notice two parts swapped both in reading and in printing, so here
// the parts are checked under their member names.
TEST(AuthResultsReader, PartsAreWhereTheRecordSaysTheyAre) {
  const auto field = ParseAuthResults(
      "mx.provider.example 1; dkim/1=fail reason=\"key too short\" header.d=example.jp "
      "header.i=writer@example.jp");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->authServId, "mx.provider.example");
  // The version after the authserv-id belongs to the field; the one after "dkim/" belongs to that
  // method and is kept apart.
  EXPECT_EQ(field->version, "1");
  ASSERT_EQ(field->results.size(), 1u);
  const MethodResult& dkim = field->results[0];
  EXPECT_EQ(dkim.method, "dkim");
  EXPECT_EQ(dkim.version, "1");
  EXPECT_EQ(dkim.result, "fail");
  // The record holds the text without its quotes; PrintAuthResults puts them back where the text
  // needs them.
  EXPECT_EQ(dkim.reason, "key too short");
  // Find takes the two halves of header.i separately and gives a pointer to the value. The test
  // must stop here on null, because the next line reads through it.
  ASSERT_NE(dkim.Find("header", "i"), nullptr);
  EXPECT_EQ(*dkim.Find("header", "i"), "writer@example.jp");
  // A property the result lacks gives a null pointer, not an empty string.
  EXPECT_EQ(dkim.Find("header", "from"), nullptr);
}

// A missing version counts as the first, and leading zeros do not matter. The number is taken as a
// whole: 10 begins with a 1 and is still refused, as is 0.
TEST(AuthResultsReader, FirstVersionOnly) {
  EXPECT_TRUE(IsFirstVersion(""));
  EXPECT_TRUE(IsFirstVersion("1"));
  EXPECT_TRUE(IsFirstVersion("0001"));
  EXPECT_FALSE(IsFirstVersion("2"));
  EXPECT_FALSE(IsFirstVersion("0"));
  EXPECT_FALSE(IsFirstVersion("10"));
}

}  // namespace
}  // namespace mailauth
