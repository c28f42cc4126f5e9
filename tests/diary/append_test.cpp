// Appending to a diary's bytes: where the entries go, which numbers the
// text names, and the checksum that tells the program's own last save.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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
      // Another declaration (another encoding): never spliced.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmldocument/>\n", std::nullopt},
      // Another root, or something behind the root: loaded whole instead.
      {std::string(kDecl) + "<diary></diary>\n", std::nullopt},
      {std::string(kDecl) + "<xmldocument></xmldocument>\n<!-- x -->\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SpliceEntries(c.old, rendered), c.result) << c.old;
  // A batch without entries leaves the bytes as they are.
  const std::string same = std::string(kDecl) + "<xmldocument><MailMessage/></xmldocument>\n";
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

}  // namespace
}  // namespace diary
