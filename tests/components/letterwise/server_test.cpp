// The library as the program meets it: registered through its own entry
// point, created by either ProgID, exporting nothing but the four entries.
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

TEST(LetterwiseServer, ExportsOnlyTheFourEntryPoints) {
  auto lib = testsupport::LibDir() / "libletterwise.so";
  auto r = testsupport::RunCommand("nm -D --defined-only " + lib.string() +
                                   " | awk '{print $3}' | sort");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n");
}
