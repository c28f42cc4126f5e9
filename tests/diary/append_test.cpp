// Appending to a diary's bytes: where the entries go, which numbers the
// text names, and the checksum that tells the program's own last save.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "append_p.h"
#include "diary/append.h"
#include "diary/identity.h"

namespace diary {
namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";

TEST(Splice, PutsTheNewEntriesBeforeTheRootsEnd) {
  const std::string entry = "<MailMessage><MailID>5</MailID></MailMessage>";
  const std::string rendered = std::string(kDecl) + "<xmldocument>" + entry + "</xmldocument>\n";
  const struct {
    std::string old;
    std::optional<std::string> result;
  } cases[] = {
      {std::string(kDecl) + "<xmldocument><MailMessage/></xmldocument>\n",
       std::string(kDecl) + "<xmldocument><MailMessage/>" + entry + "</xmldocument>\n"},
      // An empty root is written self-closed.
      {std::string(kDecl) + "<xmldocument/>\n",
       std::string(kDecl) + "<xmldocument>" + entry + "</xmldocument>\n"},
      // White space as the root's whole content goes once an entry comes.
      {std::string(kDecl) + "<xmldocument>\n \t\r\n</xmldocument>\n",
       std::string(kDecl) + "<xmldocument>" + entry + "</xmldocument>\n"},
      // Another declaration (another encoding): never spliced.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmldocument/>\n", std::nullopt},
      // Another root, or something behind the root: loaded whole instead.
      {std::string(kDecl) + "<diary></diary>\n", std::nullopt},
      {std::string(kDecl) + "<xmldocument></xmldocument>\n<!-- x -->\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SpliceEntries(c.old, rendered), c.result) << c.old;
  // A batch without entries leaves the bytes as they are.
  for (const std::string& same :
       {std::string(kDecl) + "<xmldocument><MailMessage/></xmldocument>\n",
        std::string(kDecl) + "<xmldocument>\n \n</xmldocument>\n"})
    EXPECT_EQ(SpliceEntries(same, std::string(kDecl) + "<xmldocument/>\n"), same);
}

TEST(DiaryNumbers, TheHighestMailIdOrAttachmentNumberCounts) {
  const std::string text =
      "<xmldocument><MailMessage><M_file originPath=\"a.jpg\">120.a.jpg</M_file>"
      "<M_Subject>&lt;MailID&gt;999&lt;/MailID&gt;</M_Subject><MailID>121</MailID></MailMessage>"
      "<MailMessage><MailID>7</MailID></MailMessage></xmldocument>";
  EXPECT_EQ(HighestNumberIn(text), 121);
  EXPECT_EQ(HighestNumberIn("<M_file originPath=\"b\">300.b</M_file><MailID>12</MailID>"), 300);
  EXPECT_EQ(HighestNumberIn("<xmldocument/>"), -1);
  EXPECT_TRUE(HoldsMailId(text, 7));
  EXPECT_FALSE(HoldsMailId(text, 999));  // escaped text is no entry
  EXPECT_FALSE(HoldsMailId(text, 12));
}

TEST(Checksum, EveryByteCounts) {
  std::string a(1000, 'x');
  const uint64_t base = Checksum64(a);
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{998}, size_t{999}}) {
    std::string b = a;
    b[pos] = 'y';
    EXPECT_NE(Checksum64(b), base) << pos;
  }
  EXPECT_NE(Checksum64(a.substr(0, 999)), base);
}

// The checksums are stored (the diary state, the journal), so they never
// change: these are the values the first release wrote. Pieces of any size
// give the same checksum as the bytes at once.
TEST(Checksum, StaysAsStoredAndComesTheSameInPieces) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 7919) & 0xff);
  const struct {
    size_t size;
    uint64_t checksum;
  } stored[] = {{0, 0xef46db3751d8e999ull},   {5, 0xd0d2e02beb11a13full},
                {31, 0x6c88420f5be0b677ull},  {32, 0x3490ad715e2b0582ull},
                {33, 0x024cbddef87dea21ull},  {64, 0x57008980d05ed9c6ull},
                {100, 0xfeac2a29b41c9833ull}, {1000, 0xe2138f435580fce8ull}};
  for (const auto& s : stored) {
    const std::string_view whole = std::string_view(bytes).substr(0, s.size);
    EXPECT_EQ(Checksum64(whole), s.checksum) << s.size;
    for (size_t piece : {1, 3, 8, 31, 32, 33, 500}) {
      Checksum64Stream sum;
      for (size_t at = 0; at < whole.size(); at += piece) sum.Update(whole.substr(at, piece));
      EXPECT_EQ(sum.Final(), s.checksum) << s.size << " in pieces of " << piece;
      EXPECT_EQ(sum.size(), s.size);
    }
  }
}

}  // namespace
}  // namespace diary

namespace {

TEST(DeclaredEncoding, OnlyTheDeclarationDeclaresOne) {
  const struct {
    const char* text;
    const char* encoding;
  } rows[] = {
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r/>", "Shift_JIS"},
      {"<?xml\tversion=\"1.0\" encoding=\"EUC-JP\"?>", "EUC-JP"},
      {"<?xml version=\"1.0\"?><r a='encoding=\"x\"'/>", ""},
      // A processing instruction whose target only begins with "xml".
      {"<?xml-stylesheet href=\"a.xsl\" encoding=\"Shift_JIS\"?><r/>", ""},
      {"<?xmlencoding=\"Shift_JIS\"?><r/>", ""},
      {"<?xml", ""},
      {"<r/>", ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(diary::DeclaredEncodingOf(row.text), row.encoding) << row.text;
}

}  // namespace
