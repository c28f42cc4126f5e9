// What a reader or a mail can put into the page: the query and an HTML body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/query.h"
#include "web/sanitize.h"

namespace web {
namespace {

using Kind = MonthQuery::Kind;

TEST(MonthQueryTest, ReadsTheTwoNumbersAndNothingElse) {
  struct Row {
    const char* query;
    Kind kind;
    int year = 0, month = 0;
  };
  const Row rows[] = {
      {"", Kind::kNone},
      {"foo=bar&x", Kind::kNone},
      {"Year=2026&Month=4", Kind::kMonth, 2026, 4},
      {"month=12&YEAR=1999", Kind::kMonth, 1999, 12},
      {"Year=2026&Month=04", Kind::kMonth, 2026, 4},  // the date's own zero
      {"Year=%32%30%32%36&Month=4", Kind::kMonth, 2026, 4},
      {"Year=2026&Month=4&Year=1990", Kind::kMonth, 2026, 4},  // the first counts
      {"Year=2026&&Month=4&", Kind::kMonth, 2026, 4},
      {"Year=0001&Month=1", Kind::kMonth, 1, 1},
      {"Year=2026", Kind::kInvalid},
      {"Month=4", Kind::kInvalid},
      {"Year=2026&Month=13", Kind::kInvalid},
      {"Year=2026&Month=0", Kind::kInvalid},
      {"Year=0&Month=1", Kind::kInvalid},
      {"Year=10000&Month=1", Kind::kInvalid},
      {"Year=99999999999999999999&Month=1", Kind::kInvalid},
      {"Year=-2026&Month=4", Kind::kInvalid},
      {"Year=+2026&Month=4", Kind::kInvalid},
      {"Year= 2026&Month=4", Kind::kInvalid},
      {"Year=2026&Month=4.0", Kind::kInvalid},
      {"Year=2026&Month=1e1", Kind::kInvalid},
      {"Year=abc&Month=4", Kind::kInvalid},
      {"Year=&Month=4", Kind::kInvalid},
      {"Year&Month=4", Kind::kInvalid},
      {"Year=20%2&Month=4", Kind::kInvalid},
      {"Year=%&Month=4", Kind::kInvalid},
      {"Year=2026%00&Month=4", Kind::kInvalid},
      {"Year=../../etc/passwd&Month=4", Kind::kInvalid},
      {"Year=２０２６&Month=4", Kind::kInvalid},  // full-width digits are no number here
  };
  for (const auto& r : rows) {
    MonthQuery q = ParseMonthQuery(r.query);
    EXPECT_EQ(q.kind, r.kind) << r.query;
    if (r.kind == Kind::kMonth) {
      EXPECT_EQ(q.year, r.year) << r.query;
      EXPECT_EQ(q.month, r.month) << r.query;
    }
  }
}

TEST(MonthQueryTest, AnOverlongQueryIsNotLookedAt) {
  std::string q = "Year=2026&Month=4&pad=" + std::string(kMaxQueryBytes, 'x');
  EXPECT_EQ(ParseMonthQuery(q).kind, Kind::kInvalid);
}

TEST(AllowedUrlTest, OnlyWebAndMailLinksPass) {
  struct Row {
    const char* url;
    const char* kept;  // nullptr: refused
  };
  const Row rows[] = {
      {"http://example.jp/a?b=c#d", "http://example.jp/a?b=c#d"},
      {"HTTPS://example.jp/", "HTTPS://example.jp/"},
      {"mailto:writer@example.jp", "mailto:writer@example.jp"},
      {"  https://example.jp/  ", "https://example.jp/"},
      {"ht\ttp://exa\nmple.jp/", "http://example.jp/"},
      {"javascript:alert(1)", nullptr},
      {"JaVaScRiPt:alert(1)", nullptr},
      {" \x01javascript:alert(1)", nullptr},
      {"java\tscript:alert(1)", nullptr},
      {"java\nscript:alert(1)", nullptr},
      {"vbscript:msgbox", nullptr},
      {"data:text/html,<script>alert(1)</script>", nullptr},
      {"file:///etc/passwd", nullptr},
      {"//evil.example/x", nullptr},
      {"/relative/path", nullptr},
      {"page.html", nullptr},
      {":http://x", nullptr},
      {"http\x01://x", nullptr},
      {"http://x\x7f", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    auto got = AllowedUrl(r.url);
    if (r.kept)
      EXPECT_EQ(got, std::optional<std::string>(r.kept)) << r.url;
    else
      EXPECT_EQ(got, std::nullopt) << r.url;
  }
}

TEST(SanitizeHtmlTest, KeepsTheAllowListAndNothingActive) {
  struct Row {
    const char* html;
    const char* safe;
  };
  const Row rows[] = {
      {"plain text", "<p>plain text</p>"},  // the parser's paragraph around bare text
      {"<p>a<br>b</p>", "<p>a<br>b</p>"},
      {"<B>bold</B> and <i>it</i>", "<b>bold</b> and <i>it</i>"},
      {"<script>alert(1)</script>after", "<p>after</p>"},
      {"before<SCRIPT src=x.js></SCRIPT>", "<p>before</p>"},
      {"<style>body{display:none}</style>x", "<p>x</p>"},
      {"<p onclick=\"alert(1)\" style=\"color:red\" id=\"m42\" class=\"c\">t</p>", "<p>t</p>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a rel=\"nofollow noopener noreferrer\">x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>",
       "<a rel=\"nofollow noopener noreferrer\">x</a>"},
      {"<a href=\"https://example.jp/?a=1&amp;b=2\" title=\"t\" target=\"_top\">x</a>",
       "<a href=\"https://example.jp/?a=1&amp;b=2\" title=\"t\" "
       "rel=\"nofollow noopener noreferrer\">x</a>"},
      {"<img src=x onerror=alert(1)>", ""},
      {"<iframe src=\"https://example.jp\">inside</iframe>", ""},
      {"<svg><script>alert(1)</script></svg>t", "t"},
      {"<object data=x><embed src=y></object>", ""},
      {"<form action=x><input name=a><button>b</button></form>", "b"},  // the label is text
      {"<font color=red>red</font>", "red"},
      {"<center><u>c</u></center>", "<u>c</u>"},
      {"<!-- comment --><p>x</p>", "<p>x</p>"},
      {"<table><tr><td colspan=\"2\" rowspan=\"x\">c</td></tr></table>",
       "<table><tr><td colspan=\"2\">c</td></tr></table>"},
      {"<p dir=\"rtl\" lang=\"ja\">x</p><p dir=\"evil\">y</p>",
       "<p dir=\"rtl\" lang=\"ja\">x</p><p>y</p>"},
      {"a &lt;b&gt; &amp; c", "<p>a &lt;b&gt; &amp; c</p>"},
      {"<p title='\"><script>alert(1)</script>'>x</p>",
       "<p title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">x</p>"},
      {"<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">x", "<p>x</p>"},
      {"<base href=\"https://evil.example/\">x", "<p>x</p>"},
      {"<p>日本語の<b>本文</b></p>", "<p>日本語の<b>本文</b></p>"},
      {"unclosed <b>bold", "<p>unclosed <b>bold</b></p>"},
      {"</p></div>stray ends", "<p>stray ends</p>"},
  };
  for (const auto& r : rows) EXPECT_EQ(SanitizeHtml(r.html), r.safe) << r.html;
}

// An element off the allow-list goes, its text stays, filtered by the same
// rules. The parser knows some empty elements as containers and puts all
// that follows them inside (embed, source, track, wbr, keygen): that must
// not lose the rest of the mail. Only code, inert markup and what a page
// with neither scripts nor frames never shows go with what they hold.
TEST(SanitizeHtmlTest, DroppedElementsKeepTheirTextButCodeGoesWithItsContent) {
  struct Row {
    const char* html;
    const char* safe;
  };
  const Row rows[] = {
      // Empty elements the parser fills with what follows them.
      {"<p>a<embed src=x>b c</p><p>d</p>", "<p>ab c</p><p>d</p>"},
      {"<p>a<embed src=x><b>bold</b> and <a href=\"https://example.jp/\">link</a></p>",
       "<p>a<b>bold</b> and <a href=\"https://example.jp/\" rel=\"nofollow noopener "
       "noreferrer\">link</a></p>"},
      {"<p>a<embed>b</embed>c</p>", "<p>abc</p>"},
      {"<p>a<source src=x>b</p>", "<p>ab</p>"},
      {"<div>x<source><ul><li>i</ul>y</div>", "<div>x<ul><li>i</li></ul>y</div>"},
      {"<p>a<track>b</p>", "<p>ab</p>"},
      {"<p>a<wbr>b</p>", "<p>ab</p>"},
      {"<p>a<keygen>b</p>", "<p>ab</p>"},
      {"<p>a<param name=x>b</p>", "<p>ab</p>"},
      {"<p>a<img src=x onerror=alert(1)>b</p>", "<p>ab</p>"},
      {"<p>a<input value=v>b</p>", "<p>ab</p>"},
      // Fallback content and what stands in forms is the mail's text.
      {"<p>a<object data=x>fallback</object>b</p>", "<p>afallbackb</p>"},
      {"a<applet>fb</applet>b", "<p>afbb</p>"},
      {"<video src=x>no video</video>after", "no videoafter"},
      {"a<audio>b", "<p>ab</p>"},
      {"a<canvas>b", "<p>ab</p>"},
      {"a<picture><source><img></picture>b", "<p>ab</p>"},
      {"a<select><option>o</select>b", "<p>aob</p>"},
      {"a<textarea>t</textarea>b", "<p>atb</p>"},
      {"a<math><mi>x</mi></math>b", "<p>axb</p>"},
      {"a<svg><text>t</text><style>s{}</style></svg>b", "<p>atb</p>"},
      // Unknown elements.
      {"<p>a<foo>b</foo>c</p>", "<p>abc</p>"},
      {"<p>a<x-y title=t>b</x-y>c</p>", "<p>abc</p>"},
      // A prefixed name is filled as an unknown element, then named as the
      // void one: its text stays.
      {"<p>a<x:hr>b</x:hr>c</p>", "<p>a<hr>bc</p>"},
      // Code, inert markup, and what is shown without scripts or frames:
      // gone with their content, also inside an element that goes.
      {"<p>a<embed>b<script>x()</script>c</p>", "<p>abc</p>"},
      {"<p>a<embed><style>x{}</style>t</p>", "<p>at</p>"},
      {"a<noscript>n</noscript>b", "<p>ab</p>"},
      {"a<template><p>t</p></template>b", "<p>ab</p>"},
      {"a<noembed>b", "<p>a</p>"},
      {"a<iframe>b", "<p>a</p>"},
      {"<object><script>x()</script>f</object>", "f"},
  };
  for (const auto& r : rows) EXPECT_EQ(SanitizeHtml(r.html), r.safe) << r.html;
}

TEST(SanitizeHtmlTest, DeepNestingCostsNoStackAndComesBackBalanced) {
  const int depth = 200000;
  std::string html;
  for (int i = 0; i < depth; ++i) html += "<span>";
  html += "x";
  std::string out = SanitizeHtml(html);
  size_t opens = 0, closes = 0;
  for (size_t p = 0; (p = out.find("<span>", p)) != std::string::npos; ++p) ++opens;
  for (size_t p = 0; (p = out.find("</span>", p)) != std::string::npos; ++p) ++closes;
  EXPECT_GT(opens, 0u);
  EXPECT_EQ(opens, closes);
}

}  // namespace
}  // namespace web
