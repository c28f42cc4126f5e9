// The sealing component through its typed client, created by ProgID from a
// registered hive and called by the contract's member names.
#include <gtest/gtest.h>

#include <string>

#include "automation/create.h"
#include "sealbox/client.h"
#include "testsupport/prefix.h"

namespace {

constexpr const char* kAppText = "Quill0post";

TEST(SealboxClient, SealsAndOpensAndGivesNothingForWhatDoesNotOpen) {
  testsupport::TempPrefix prefix;
  testsupport::TempDataHome home{"qp-sealkey"};
  ASSERT_TRUE(testsupport::RegisterServer("libsealbox.so"));
  auto object = automation::CreateObject(sealbox::kProgId);
  ASSERT_TRUE(object);
  sealbox::Client box(*object);

  const std::string sealed = box.Encrypt("パスワード pass", kAppText);
  EXPECT_EQ(sealed.find("パスワード"), std::string::npos) << sealed;
  EXPECT_EQ(box.Decrypt(sealed, kAppText), "パスワード pass");
  EXPECT_EQ(box.Decrypt(sealed, "another application"), "");
  EXPECT_EQ(box.Decrypt("not sealed at all", kAppText), "");
}

}  // namespace
