// The library as the program meets it: registered through its own entry
// point, created by either ProgID (its exports: exports_test.cpp).
#include <gtest/gtest.h>

#include "automation/create.h"
#include "testsupport/prefix.h"

TEST(Basp21Server, RegistersAndIsCreatedUnderBothProgIds) {
  testsupport::TempPrefix prefix;
  ASSERT_TRUE(testsupport::RegisterServer("libbasp21.so"));
  for (const char* progId : {"BASP21", "basp21"}) {
    auto object = automation::CreateObject(progId);
    ASSERT_TRUE(object) << progId;
    EXPECT_EQ(object->TypeName(), "BASP21");
  }
  ASSERT_TRUE(testsupport::UnregisterServer("libbasp21.so"));
  EXPECT_THROW(automation::CreateObject("basp21"), automation::Error);
}
