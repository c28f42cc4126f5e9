#include <gtest/gtest.h>

#include "automation/error.h"
#include "xml/text.h"

namespace {

struct CodeRow {
  const char* utf8;
  const char* cp932;  // what a save writes
  const char* why;
};

// Code page 932 as Windows has it; glibc's strict "SHIFT_JIS" fails on the
// first five rows.
const CodeRow kCodes[] = {
    {"①", "\x87\x40", "NEC row 13"},
    {"㈱", "\x87\x8A", "NEC row 13"},
    {"～", "\x81\x60", "FULLWIDTH TILDE is 0x8160 in code page 932"},
    {"ⅰ", "\xFA\x40", "IBM extension"},
    {"∵", "\x81\xE6", "a duplicate takes the JIS X 0208 code"},
    {"≒", "\x81\xE0", "a duplicate takes the JIS X 0208 code"},
    {"￢", "\x81\xCA", "a duplicate of NEC and IBM codes takes the JIS X 0208 code"},
    {"花見", "\x89\xD4\x8C\xA9", "plain JIS X 0208"},
    {"ｶ", "\xB6", "half-width katakana is one byte"},
    {"\\~", "\\~", "ASCII stays ASCII"},
    // Characters without a code that reads back as the same character.
    {"〜", "&#12316;", "WAVE DASH would read back as FULLWIDTH TILDE"},
    {"😀", "&#128512;", "outside the BMP"},
    {"¥", "&#165;", "YEN SIGN has no code (0x5C is the backslash)"},
    {"é", "&#233;", "Latin-1 letters have none"},
};

TEST(ShiftJisCodec, WritesCodePage932AndReferencesTheRest) {
  for (const auto& row : kCodes) {
    EXPECT_EQ(xml::EncodeDocument(row.utf8, "Shift_JIS"), row.cp932) << row.why;
    EXPECT_EQ(xml::EncodeDocument(row.utf8, "windows-31j"), row.cp932) << "alias, " << row.why;
    if (std::string(row.cp932).find("&#") == std::string::npos) {
      EXPECT_EQ(xml::DecodeShiftJis(row.cp932), row.utf8) << row.why;
    }
  }
  EXPECT_FALSE(xml::CanEncode("M_😀", "Shift_JIS"));
  EXPECT_TRUE(xml::CanEncode("M_件名①", "SJIS"));
}

TEST(ShiftJisCodec, StrictReadersGetReferencesForWhatTheyReadOtherwise) {
  const CodeRow rows[] = {
      {"花見ｶ", "\x89\xD4\x8C\xA9\xB6", "plain JIS X 0208 and JIS X 0201 kana"},
      {"①㈱ⅰ", "&#9312;&#12849;&#8560;", "code page 932 extensions"},
      {"～￢", "&#65374;&#65506;", "codes strict Shift_JIS reads as WAVE DASH and NOT SIGN"},
      {"\\~a", "&#92;&#126;a", "0x5C and 0x7E read as YEN SIGN and OVERLINE"},
      {"😀", "&#128512;", "outside the BMP"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(xml::EncodeDocument(row.utf8, "Shift_JIS", xml::ShiftJisReaders::kStrict), row.cp932)
        << row.why;
}

// A reference stands for a character in text and attribute values only;
// in markup the character keeps its code page 932 bytes, and a "<" or ">"
// inside a value, a comment or a section ends nothing.
TEST(ShiftJisCodec, StrictReadersGetReferencesOnlyWhereAReferenceIsRead) {
  const CodeRow rows[] = {
      {"<M_髙 a=\"①\">①</M_髙>", "<M_\xFB\xFC a=\"&#9312;\">&#9312;</M_\xFB\xFC>",
       "a name keeps its bytes, a value and a text get references"},
      {"<e a='>①' b=\"'髙\">~</e>", "<e a='>&#9312;' b=\"'&#39641;\">&#126;</e>",
       "quotes of either kind, and a > inside a value"},
      {"<!--①~\\-->①", "<!--\x87\x40~\\-->&#9312;", "a comment"},
      {"<?p ①?>①", "<?p \x87\x40?>&#9312;", "a processing instruction"},
      {"<![CDATA[<①>]]>①", "<![CDATA[<\x87\x40>]]>&#9312;", "a CDATA section"},
      {"<!DOCTYPE d [<!ENTITY e \"]>①\"><!-- '] -->]><d>①</d>",
       "<!DOCTYPE d [<!ENTITY e \"]>\x87\x40\"><!-- '] -->]><d>&#9312;</d>",
       "a document type with quotes, brackets and a comment inside"},
      {"<a>花 ｶ</a><b/>～", "<a>\x89\xD4 \xB6</a><b/>&#65374;", "JIS X 0208 and kana as they are"},
      {"<M_😀>", "<M_&#128512;>", "no code at all: a reference, as in code page 932"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(xml::EncodeDocument(row.utf8, "Shift_JIS", xml::ShiftJisReaders::kStrict), row.cp932)
        << row.why;
}

TEST(ShiftJisCodec, DuplicateCodesReadAsTheirCharacter) {
  // NEC's ≒ (0x8790) and the NEC-selected IBM 纊 (0xED40) read as the same
  // characters as their other codes; a save writes the preferred code.
  EXPECT_EQ(xml::DecodeShiftJis("\x87\x90\xED\x40"), "≒纊");
  EXPECT_EQ(xml::EncodeDocument("≒纊", "Shift_JIS"), "\x81\xE0\xFA\x5C");
}

TEST(ShiftJisCodec, RejectsBytesThatAreNotCodePage932) {
  for (const char* bad : {"\x81", "\x81\x20", "\xFF", "\x85\x40"})
    EXPECT_THROW(xml::DecodeShiftJis(bad), automation::Error) << bad;
}

struct MendRow {
  std::string in;
  std::string out;
};

TEST(MendText, ReplacesWhatXmlCannotHold) {
  const MendRow rows[] = {
      {"plain text\twith\r\nbreaks", "plain text\twith\r\nbreaks"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"a\x01\x0B\x1F"
       "b",
       "a\uFFFD\uFFFD\uFFFDb"},
      {"\x7F\u0085", "\x7F\u0085"},  // allowed in XML 1.0
      {"\xFF\xFE", "\uFFFD\uFFFD"},  // not UTF-8 at all
      {"\xE3\x81", "\uFFFD"},        // cut off
      {"\xE3\x81"
       "a",
       "\uFFFDa"},                                   // cut off in the middle
      {"\xC0\xAF", "\uFFFD\uFFFD"},                  // overlong
      {"\xED\xA0\x80", "\uFFFD"},                    // a surrogate
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\uFFFD\uFFFD"},  // U+FFFE, U+FFFF
      {"花見😀", "花見😀"},
  };
  for (const auto& r : rows) EXPECT_EQ(xml::MendText(r.in), r.out) << r.in;
}

TEST(Escaping, TextAndAttributeValues) {
  std::string t, a;
  xml::AppendEscapedText(t, "a&b<c>d\"e\r\n\t");
  xml::AppendEscapedAttribute(a, "a&b<c>d\"e\r\n\t");
  EXPECT_EQ(t, "a&amp;b&lt;c&gt;d\"e&#13;\n\t");
  EXPECT_EQ(a, "a&amp;b&lt;c&gt;d&quot;e&#13;&#10;&#9;");
  // Every other byte passes as it is, in either place.
  const std::string special = "&<>\r\n\t\"";
  for (int c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    if (special.find(b) != std::string::npos) continue;
    const std::string one(1, b);
    std::string text, attribute;
    xml::AppendEscapedText(text, one);
    xml::AppendEscapedAttribute(attribute, one);
    EXPECT_EQ(text, one) << c;
    EXPECT_EQ(attribute, one) << c;
  }
}

}  // namespace
