/*
 * Pins down how a Variant turns into text and how text turns into numbers. The cases are tables of
 * input and expected result, run through ToText, ParseNumber, RoundToInt32 and ToInt32. Two kinds
 * of failure are kept apart: ParseNumber and RoundToInt32 return an empty optional, while the
 * Variant conversions throw automation::Error.
 */
#include <gtest/gtest.h>

#include "automation/error.h"
#include "automation/variant.h"

using automation::Variant;

TEST(Variant, TextConversion) {
  struct Case {
    Variant v;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      {Variant(int32_t{5}), "5"},
      {Variant(int32_t{-2147483647 - 1}), "-2147483648"},
      {Variant(80.4), "80.4"},
      {Variant(0.1), "0.1"},
      {Variant(1e20), "1E+20"},
      {Variant(true), "True"},
      {Variant("花見"), "花見"},
      {Variant(automation::Date::FromParts(2008, 10, 10, 21, 5, 33)), "2008/10/10 21:05:33"},
      {Variant(automation::Date::FromParts(1899, 12, 30)), "1899/12/30 00:00:00"},
  };
  for (auto& c : cases) EXPECT_EQ(c.v.ToText(), c.text);
}

TEST(Variant, NullArraysAndObjectsHaveNoText) {
  for (const Variant& v : {Variant(automation::Null{}), Variant(automation::Array{Variant("a")}),
                           Variant(automation::ObjectPtr{})}) {
    EXPECT_THROW(v.ToText(), automation::Error);
  }
  // Null is converted a second time to look at the error's code and description. This block alone
  // would pass if nothing were thrown; the loop above rules that out.
  try {
    Variant(automation::Null{}).ToText();
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.code(), automation::kInvalidUseOfNull);
    EXPECT_FALSE(e.description().empty());
  }
}

TEST(Variant, NumericTextsAndRounding) {
  struct Case {
    const char* text;
    bool numeric;
    double value;
  } cases[] = {
      {"57", true, 57},     {" 12 ", true, 12},  {"-3", true, -3},   {"+4", true, 4},
      {"1E2", true, 100},   {"1e-1", true, 0.1}, {"80.4", true, 80.4}, {".5", true, 0.5},
      {"5.", true, 5},      {"", false, 0},      {" ", false, 0},    {"12abc", false, 0},
      {"ten", false, 0},    {"1E", false, 0},    {"--1", false, 0},  {"1 2", false, 0},
      {"0x10", false, 0},   {"１１０", false, 0},
  };
  for (auto& c : cases) {
    auto v = automation::ParseNumber(c.text);
    EXPECT_EQ(v.has_value(), c.numeric) << c.text;
    // The value in a non-numeric row is a filler and is not compared.
    if (v) {
      EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
  }
  // Ties go to the even neighbour: 2.5 gives 2, but 3.5 gives 4.
  EXPECT_EQ(automation::RoundToInt32(2.5), 2);
  EXPECT_EQ(automation::RoundToInt32(3.5), 4);
  EXPECT_EQ(automation::RoundToInt32(-2.5), -2);
  EXPECT_EQ(automation::RoundToInt32(2147483647.4), 2147483647);
  // The range counts after rounding: .4 still rounds down to the largest int32, .5 rounds past it.
  EXPECT_FALSE(automation::RoundToInt32(2147483647.5).has_value());
  EXPECT_FALSE(automation::RoundToInt32(-2147483649.0).has_value());
  EXPECT_THROW(Variant("99999999999").ToInt32(), automation::Error);
  EXPECT_EQ(Variant("41").ToInt32(), 41);
}
