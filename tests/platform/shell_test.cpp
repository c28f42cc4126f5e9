/*
 * Reads and writes registry values through an object that is reached only by name: CreateObject
 * takes a program id, and Call takes the member's name with Variants as arguments. Each test makes
 * its TempPrefix before it touches a key. Values go in through RegWrite or, for types that are
 * wanted exactly, straight into the default hive, and come back through RegRead. Failures arrive
 * as automation::Error.
 */
#include <gtest/gtest.h>

#include "automation/create.h"
#include "hive/hive.h"
#include "testsupport/prefix.h"

using automation::Variant;

TEST(Shell, ReadWriteThroughLateBoundCalls) {
  testsupport::TempPrefix prefix;
  auto shell = automation::CreateObject("wscript.shell");
  shell->Call("RegWrite", {Variant("HKLM\\Software\\Quillpost3\\thisisTitle"), Variant("花見"),
                           Variant("REG_SZ")});
  // Written as thisisTitle and read as THISISTITLE: value names match whatever their case.
  EXPECT_EQ(shell->Call("RegRead", {Variant("HKLM\\Software\\Quillpost3\\THISISTITLE")}).ToText(),
            "花見");
  // A trailing "\" names the key's default value.
  shell->Call("RegWrite", {Variant("HKCU\\Software\\K\\"), Variant("def")});
  // The long root name must reach what was written under HKCU.
  EXPECT_EQ(shell->Call("RegRead", {Variant("HKEY_CURRENT_USER\\Software\\K\\")}).ToText(), "def");
  shell->Call("RegWrite", {Variant("HKCU\\Software\\K\\n"), Variant(int32_t{5}), Variant("REG_DWORD")});
  auto n = shell->Call("RegRead", {Variant("HKCU\\Software\\K\\n")});
  // The type is checked apart from the text, since a string "5" would pass the text check too.
  EXPECT_EQ(n.type(), Variant::Type::Int32);
  EXPECT_EQ(n.ToText(), "5");
}

TEST(Shell, ConversionsOfEveryType) {
  testsupport::TempPrefix prefix;
  auto& h = hive::Hive::Default();
  h.SetValue("HKLM\\T", "multi", hive::Value::Multi({"a", "b"}));
  h.SetValue("HKLM\\T", "bin", hive::Value::Binary({1, 2}));
  // Larger than 32 bits hold, so a narrowing read would change the digits.
  h.SetValue("HKLM\\T", "q", hive::Value::QWord(5000000000ull));
  auto shell = automation::CreateObject("WScript.Shell");
  auto multi = shell->Call("RegRead", {Variant("HKLM\\T\\multi")});
  ASSERT_TRUE(multi.IsArray());
  EXPECT_EQ(multi.AsArray().size(), 2u);
  auto bin = shell->Call("RegRead", {Variant("HKLM\\T\\bin")});
  ASSERT_TRUE(bin.IsArray());
  EXPECT_EQ(bin.AsArray()[1].ToInt32(), 2);
  EXPECT_EQ(shell->Call("RegRead", {Variant("HKLM\\T\\q")}).ToText(), "5000000000");
}

TEST(Shell, MissingValuesAndBadPathsRaise) {
  testsupport::TempPrefix prefix;
  auto shell = automation::CreateObject("WScript.Shell");
  for (const char* path : {"HKLM\\Software\\Quillpost3\\Nothing", "HKLM\\Nothing\\", "Bogus\\x",
                           ""}) {
    EXPECT_THROW(shell->Call("RegRead", {Variant(path)}), automation::Error) << path;
  }
  EXPECT_THROW(shell->Call("RegWrite", {Variant("Bogus\\x"), Variant("1")}), automation::Error);
  // The path is good in this call and the next, so only the type name or the Null can raise.
  EXPECT_THROW(shell->Call("RegWrite", {Variant("HKLM\\x\\y"), Variant("1"), Variant("REG_WHAT")}),
               automation::Error);
  EXPECT_THROW(shell->Call("RegWrite", {Variant("HKLM\\x\\y"), Variant(automation::Null{})}),
               automation::Error);
  EXPECT_THROW(shell->Call("NoSuchMember"), automation::Error);
}
