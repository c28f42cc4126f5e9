// Every in-process server exports its four registration entry points and
// nothing else: whatever else it holds stays inside the library.
#include <gtest/gtest.h>

#include "testsupport/prefix.h"

TEST(InprocServers, ExportExactlyTheFourEntryPoints) {
  for (const char* library :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"}) {
    SCOPED_TRACE(library);
    auto path = testsupport::LibDir() / library;
    auto r = testsupport::RunCommand("nm -D --defined-only " + path.string() +
                                     " | awk '{print $3}' | sort");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n");
  }
}
