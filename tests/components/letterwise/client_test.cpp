// The address and date helper through its typed client, created by ProgID
// from a registered hive and called by the contract's member names.
#include <gtest/gtest.h>

#include <string>

#include "automation/create.h"
#include "letterwise/client.h"
#include "testsupport/prefix.h"

namespace {

using automation::Variant;

class LetterwiseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RegisterServer("libletterwise.so"));
    object_ = automation::CreateObject(letterwise::kProgId);
    ASSERT_TRUE(object_);
  }

  testsupport::TempPrefix prefix_;
  automation::ObjectPtr object_;
};

// The address rules themselves are letterwise_test.cpp's; here the text
// goes across and back.
TEST_F(LetterwiseClient, NetGetMailAddressGivesTheAddressOrNothing) {
  letterwise::Client helper(*object_);
  EXPECT_EQ(helper.NetGetMailAddress("=?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <hana@example.jp>"),
            "hana@example.jp");
  EXPECT_EQ(helper.NetGetMailAddress("no address in here"), "");
}

TEST_F(LetterwiseClient, DateDecodeTakesADateOrItsTextAndRaisesForTheRest) {
  letterwise::Client helper(*object_);
  EXPECT_EQ(helper.DateDecode(Variant(automation::Date::FromParts(2008, 10, 10, 21, 5, 33))),
            "2008/10/10 21:05:33");
  // A mail's date in Japan time.
  EXPECT_EQ(helper.DateDecode(Variant("Thu, 31 Oct 2013 00:16:11 +0000")), "2013/10/31 09:16:11");
  EXPECT_THROW(helper.DateDecode(Variant("not a date")), automation::Error);
  EXPECT_THROW(helper.DateDecode(Variant(automation::Date::Now()), 1), automation::Error);
}

}  // namespace
