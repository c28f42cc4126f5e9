// The address and date helper as the importer calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "letterwise.h"
#include "letterwise/letterwise.h"

namespace {

using automation::Variant;

TEST(NetGetMailAddress, FindsTheWriterInFromValues) {
  struct Row {
    const char* from;
    const char* address;
  } rows[] = {
      {"writer@example.jp", "writer@example.jp"},
      {" Taro Yamada <taro@example.jp>", "taro@example.jp"},
      {"\"Yamada, Taro\" <taro@example.jp>", "taro@example.jp"},
      {"山田 太郎 <taro@example.jp>", "taro@example.jp"},
      {"taro@example.jp (Taro)", "taro@example.jp"},
      {"a@example.jp, b@example.jp", "a@example.jp"},
      {"friends: taro@example.jp;", "taro@example.jp"},
      // A quoted name that looks like an address is not the address.
      {"\"boss@example.jp\" <intruder@example.org>", "intruder@example.org"},
      // Carrier addresses against RFC 5322, which the parser rejects.
      {"user..name.@docomo.ne.jp", "user..name.@docomo.ne.jp"},
      {".user@ezweb.ne.jp", ".user@ezweb.ne.jp"},
      {"Hanako <user..name.@docomo.ne.jp>", "user..name.@docomo.ne.jp"},
      {"\"Hanako\" <.user@ezweb.ne.jp>", ".user@ezweb.ne.jp"},
      {"はなこ .user@ezweb.ne.jp", ".user@ezweb.ne.jp"},
      // No address at all.
      {"", ""},
      {"Taro Yamada", ""},
      {"undisclosed-recipients:;", ""},
      {"<>", ""},
  };
  auto helper = letterwise::CreateComponent();
  for (auto& r : rows) {
    EXPECT_EQ(helper->Call("NetGetMailAddress", {Variant(r.from)}).AsText(), r.address) << r.from;
  }
}

// A From value of any length is read in about the time of reading it
// (the address parser alone takes minutes on a list of 2 MB): the bound is
// generous, the benchmark of the mail component measures the cost.
TEST(NetGetMailAddress, LongHostileListsReadInLinearTime) {
  auto repeated = [](const std::string& piece) {
    std::string s;
    while (s.size() < (2u << 20)) s += piece;
    return s;
  };
  struct Row {
    std::string from;
    const char* address;
  } rows[] = {
      {repeated("a,") + "writer@example.jp", "writer@example.jp"},
      {repeated("\"a\" <b>, "), ""},
      {repeated("(a") + " writer@example.jp", "writer@example.jp"},
      {"Writer <writer@example.jp>, " + repeated("a,"), "writer@example.jp"},
      {repeated("a ") + "<writer@example.jp>", "writer@example.jp"},
  };
  auto helper = letterwise::CreateComponent();
  for (auto& r : rows) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(helper->Call("NetGetMailAddress", {Variant(r.from)}).AsText(), r.address)
        << r.from.substr(0, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(DateDecode, GivesYearMonthDayAndTime) {
  auto helper = letterwise::CreateComponent();
  auto decode = [&](Variant v) { return helper->Call("DateDecode", {v, Variant(3)}).AsText(); };
  // Automation dates carry no zone: they come out as they are.
  EXPECT_EQ(decode(automation::Date::FromParts(2008, 10, 10, 21, 5, 33)), "2008/10/10 21:05:33");
  EXPECT_EQ(decode(automation::Date::FromParts(2024, 2, 29, 0, 0, 0)), "2024/02/29 00:00:00");
  EXPECT_EQ(decode(automation::Date::FromParts(1999, 12, 31, 23, 59, 59)), "1999/12/31 23:59:59");
  EXPECT_EQ(decode(automation::Date::FromParts(1899, 12, 30, 12, 0, 0)), "1899/12/30 12:00:00");
  // Header dates are given in Japan time, whatever their zone.
  EXPECT_EQ(decode(Variant("Thu, 31 Oct 2013 09:16:11 +0900")), "2013/10/31 09:16:11");
  EXPECT_EQ(decode(Variant("Wed, 30 Oct 2013 22:16:11 -0200")), "2013/10/31 09:16:11");
  EXPECT_EQ(decode(Variant("2008/10/10 21:05:33")), "2008/10/10 21:05:33");
  EXPECT_EQ(decode(Variant("2008-1-2 3:04:05")), "2008/01/02 03:04:05");
  EXPECT_EQ(decode(Variant("Thu, 31 Oct 2013 09:16:11 +0900 (JST)")), "2013/10/31 09:16:11");
  EXPECT_EQ(decode(Variant("31 Oct 2013 00:16:11 GMT")), "2013/10/31 09:16:11");
  EXPECT_EQ(decode(Variant("9999-12-31")), "9999/12/31 00:00:00");
  EXPECT_EQ(decode(Variant("2024/2/29 1:02:03")), "2024/02/29 01:02:03");
  // Outside years 1 to 9999, days that do not exist, or text left over:
  // the failure, never a date made up of what could be read.
  for (const char* bad :
       {"not a date", "44444-2-2", "10000/01/01 00:00:00", "0-1-1", "2008-1-2 junk",
        "2008/10/10 21:05:33 and more", "2023/02/29", "2008/13/01", "2008-1-2 3:04",
        "Thu, 31 Oct 2013 09:16:11 +0900 junk", "Thu, 31 Oct 44444 09:16:11 +0900", ""}) {
    EXPECT_THROW(decode(Variant(bad)), automation::Error) << bad;
  }
  EXPECT_THROW(helper->Call("DateDecode", {Variant(automation::Date::Now()), Variant(1)}),
               automation::Error);
}

TEST(DateDecode, NowIsTheLocalClockInTheFormTheDiaryStores) {
  auto local = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  auto helper = letterwise::CreateComponent();
  const std::string before = local();
  const std::string now =
      helper->Call("DateDecode", {Variant(automation::Date::Now()), Variant(3)}).AsText();
  const std::string after = local();
  // The form sorts as time does, so the value lies between the two readings.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(now.size(), 19u);
}

}  // namespace
