// The library as the program meets it: registered through its own entry
// point, created by either ProgID (its exports: exports_test.cpp).
#include <gtest/gtest.h>

#include "automation/create.h"
#include "testsupport/prefix.h"

TEST(LetterwiseServer, RegistersAndIsCreatedUnderBothProgIds) {
  testsupport::TempPrefix prefix;
  ASSERT_TRUE(testsupport::RegisterServer("libletterwise.so"));
  for (const char* progId : {"Letterwise.Letterwise_class", "Letterwise.Letterwise_Class"}) {
    auto object = automation::CreateObject(progId);
    ASSERT_TRUE(object) << progId;
  }
}
