// The library as the program meets it: registered through its own entry
// point, created by either ProgID, exporting nothing but the four entries.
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

TEST(Basp21Server, ExportsOnlyTheFourEntryPoints) {
  auto lib = testsupport::LibDir() / "libbasp21.so";
  auto r = testsupport::RunCommand("nm -D --defined-only " + lib.string() +
                                   " | awk '{print $3}' | sort");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n");
}
