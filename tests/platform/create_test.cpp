/*
 * Checks that creating an object raises automation::Error both for a class that is not registered
 * and for one whose registration points to a missing library.
 */
#include <gtest/gtest.h>

#include "automation/create.h"
#include "hive/hive.h"
#include "testsupport/prefix.h"

TEST(CreateObject, UnregisteredAndBrokenRegistrationsRaiseWithTheReason) {
  testsupport::TempPrefix prefix;
  try {
    automation::CreateObject("NoSuch.Class");
    FAIL();
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.code(), automation::kCannotCreateObject);
    EXPECT_NE(e.description().find("NoSuch.Class"), std::string::npos);
  }
  // The class name leads to a CLSID, and that CLSID to a path under the prefix where the test made
  // no file.
  auto& h = hive::Hive::Default();
  h.SetValue("HKCR\\Broken.Class\\CLSID", "", hive::Value::String("{00000000-0000-0000-0000-000000000001}"));
  h.SetValue("HKCR\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32", "",
             hive::Value::String((prefix / "missing.so").string()));
  EXPECT_THROW(automation::CreateObject("Broken.Class"), automation::Error);
}
