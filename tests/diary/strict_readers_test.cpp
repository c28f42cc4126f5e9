// A diary read by Shift_JIS readers of other makes, which know JIS X 0208
// and not the code page 932 extensions: what a batch appends is written so
// that they read it (a character they lack as a character reference), on
// every way a batch appends, while the old entries keep their bytes and the
// program's own readers give back the characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diary/append.h"
#include "diary/format.h"
#include "diary/reader.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace {

namespace fs = std::filesystem;
using automation::Variant;

// Both from the extensions: 髙 (IBM, 0xFBFC) and ① (NEC row 13, 0x8740);
// the backslash and the tilde, which strict readers read as other signs.
const std::string kSubject = "髙橋さんの①";
const std::string kBody = "～ C:\\photo ~me ㈱ⅰ";

void Field(automation::Object& doc, automation::Object& entry, const std::string& name,
           const std::string& text) {
  auto e = doc.Call("createElement", {Variant(name)}).AsObject();
  entry.Call("appendChild", {Variant(e)});
  e->Call("appendChild", {doc.Call("createTextNode", {Variant(text)})});
}

void AppendEntry(automation::Object& doc, automation::Object& root, const std::string& subject,
                 const std::string& body, int id) {
  auto entry = doc.Call("createElement", {Variant("MailMessage")}).AsObject();
  root.Call("appendChild", {Variant(entry)});
  Field(doc, *entry, "M_Subject", subject);
  Field(doc, *entry, "M_Date", "2026/12/20 21:05:33");
  Field(doc, *entry, "M_body", body);
  auto file = doc.Call("createElement", {Variant("M_file")}).AsObject();
  entry->Call("appendChild", {Variant(file)});
  file->Call("appendChild",
             {doc.Call("createTextNode", {Variant(std::to_string(id - 1) + ".①~.jpg")})});
  file->Call("setAttribute", {Variant("originPath"), Variant("①~.jpg")});
  Field(doc, *entry, "MailID", std::to_string(id));
}

class StrictReaders : public ::testing::Test {
 protected:
  fs::path diary() const { return dir_ / "diary.xml"; }

  // One batch with one entry on the diary as it is; gives whether it took
  // the program's own fast way.
  bool Append(const std::optional<diary::LastWrite>& last, bool streamForeign,
              const std::string& subject, const std::string& body, int id) {
    auto doc = xml::NewDocument();
    doc->Put("async", Variant(false));
    diary::Batch batch(doc, diary());
    batch.Open(last, {.streamForeign = streamForeign});
    AppendEntry(*doc, *batch.Root(), subject, body, id);
    batch.Save();
    last_ = diary::LastWrite{batch.after(), batch.highestNumber()};
    return batch.fast();
  }

  void ExpectStrictReadersAccept(const std::string& why) {
    auto lint = testsupport::RunCommand("xmllint --noout '" + diary().string() + "' 2>&1");
    EXPECT_EQ(lint.status, 0) << why << ": " << lint.out;
    // Python's codec is strict JIS X 0208 and refuses the extensions' bytes.
    auto python = testsupport::RunCommand(
        "/usr/bin/python3 -c \"import sys; open(sys.argv[1], encoding='shift_jis').read()\" '" +
        diary().string() + "' 2>&1");
    EXPECT_EQ(python.status, 0) << why << ": " << python.out;
  }

  std::vector<diary::Entry> Entries() {
    std::vector<diary::Entry> all;
    diary::ReadEntries(diary().string(), "M_",
                       [&](diary::Entry&& e) { all.push_back(std::move(e)); }, {.content = true});
    return all;
  }

  std::optional<diary::LastWrite> last_;
  testsupport::TempDir dir_;
};

// The old entry as the program's last save or another writer has it, in
// code page 932 bytes (① as 0x8740).
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
const std::string kOldEntry =
    "<MailMessage><M_Subject>古い①</M_Subject><M_Date>2026/1/1 1:00:00</M_Date>"
    "<MailID>1</MailID></MailMessage>";
const std::string kPlainOldEntry =
    "<MailMessage><M_Subject>古い記事</M_Subject><M_Date>2026/1/1 1:00:00</M_Date>"
    "<MailID>1</MailID></MailMessage>";

TEST_F(StrictReaders, EveryWayOfAppendingWritesTheNewEntryForThem) {
  enum class Way { kNew, kOwn, kStream, kLoaded, kOtherRoot };
  const struct {
    Way way;
    const char* why;
  } ways[] = {
      {Way::kNew, "a diary that did not exist"},
      {Way::kOwn, "the program's own last save, appended to as bytes"},
      {Way::kStream, "another writer's diary, read as a stream"},
      {Way::kLoaded, "another writer's diary, loaded whole"},
      {Way::kOtherRoot, "a root of another name, loaded whole"},
  };
  for (const auto& w : ways) {
    for (const std::string* old : {&kPlainOldEntry, &kOldEntry}) {
      const std::string why = std::string(w.why) + (old == &kOldEntry ? ", old ① in bytes" : "");
      fs::remove(diary());
      const std::string root = w.way == Way::kOtherRoot ? "diary" : "xmldocument";
      const std::string oldBytes =
          xml::EncodeDocument(kDecl + "<" + root + ">" + *old + "</" + root + ">\n", "Shift_JIS");
      std::optional<diary::LastWrite> last;
      if (w.way == Way::kNew) {
        // Nothing old.
      } else if (w.way == Way::kOwn) {
        testsupport::WriteFile(diary(), oldBytes);
        last = diary::LastWrite{diary::IdentityOf(oldBytes), 1};
      } else {
        testsupport::WriteFile(diary(), oldBytes);
      }
      const bool fast = Append(last, w.way != Way::kLoaded, kSubject, kBody, 3);
      EXPECT_EQ(fast, w.way == Way::kOwn) << why;
      const std::string written = testsupport::ReadFile(diary());

      // The new entry holds no byte of the extensions and no backslash or
      // tilde: it reads the same in strict Shift_JIS.
      const size_t at = written.find("<MailMessage><M_Subject>&#39641;");
      ASSERT_NE(at, std::string::npos) << why << ": " << written;
      const std::string bytes = written.substr(at, written.find("</MailMessage>", at) - at);
      for (const char* extension : {"\xFB\xFC", "\x87\x40", "\x87\x8A", "\xFA\x40", "\\", "~"})
        EXPECT_EQ(bytes.find(extension), std::string::npos) << why << ": " << bytes;
      for (const char* ref : {"&#39641;", "&#9312;", "&#65374;", "&#92;", "&#126;", "&#12849;",
                              "&#8560;", "originPath=\"&#9312;&#126;.jpg\""})
        EXPECT_NE(written.find(ref), std::string::npos) << why << ": " << ref << " in " << written;

      if (w.way != Way::kNew) {
        // The old entry keeps its bytes.
        EXPECT_NE(written.find(xml::EncodeDocument(*old, "Shift_JIS")), std::string::npos) << why;
      }
      if (old == &kPlainOldEntry) ExpectStrictReadersAccept(why);

      // The program reads both back as the characters they are.
      const auto entries = Entries();
      ASSERT_EQ(entries.size(), w.way == Way::kNew ? 1u : 2u) << why;
      const diary::Entry& added = entries.back();
      EXPECT_EQ(added.subject, kSubject) << why;
      EXPECT_EQ(added.body, kBody) << why;
      ASSERT_EQ(added.files.size(), 1u) << why;
      EXPECT_EQ(added.files[0].storedName, "2.①~.jpg") << why;
      EXPECT_EQ(added.files[0].originPath, "①~.jpg") << why;
      if (w.way != Way::kNew) {
        EXPECT_EQ(entries.front().subject, old == &kOldEntry ? "古い①" : "古い記事") << why;
      }
      auto newest = diary::ReadNewestEntries(diary().string(), "M_", 1, {.content = true});
      ASSERT_EQ(newest.newest.size(), 1u) << why;
      EXPECT_EQ(newest.newest.front(), added) << why << ": the quick reading";

      // The next batch appends to the program's own save as bytes, and the
      // file stays one that strict readers accept. A root of another name
      // is loaded whole again: its earlier entries come out as a load and a
      // save write them, in code page 932 bytes.
      const bool own = Append(last_, true, "次の①", "本文", 5);
      EXPECT_EQ(own, w.way != Way::kOtherRoot) << why;
      ASSERT_EQ(Entries().back().subject, "次の①") << why;
      EXPECT_EQ(Entries()[Entries().size() - 2].subject, kSubject) << why;
      if (own && old == &kPlainOldEntry) ExpectStrictReadersAccept(why + ", a second batch");
    }
  }
}

// The new entries of a whole load are found by their place: the document's
// other nodes, comments and processing instructions in and behind the root
// among them, keep the bytes a save of the loaded document gives them.
TEST_F(StrictReaders, AWholeLoadKeepsTheBytesOfEverythingItLoaded) {
  // The root's attribute leaves the diary to the whole load.
  const std::string old = kDecl + "<xmldocument a=\"①\"><!--中 ①-->" + kOldEntry +
                          "<?pi ①~?></xmldocument>\n<!--後 ①-->\n<?end ①?>\n";
  testsupport::WriteFile(diary(), xml::EncodeDocument(old, "Shift_JIS"));
  Append(std::nullopt, true, kSubject, kBody, 3);
  const std::string written = testsupport::ReadFile(diary());
  auto doc = xml::NewDocument();
  doc->Put("async", Variant(false));
  ASSERT_TRUE(doc->Call("load", {Variant(diary().string())}).ToBool());
  // Everything but the new entry is as a load and a save give it.
  const std::string text = doc->Get("xml").ToText();
  const size_t newAt = text.find("<MailMessage><M_Subject>" + kSubject);
  ASSERT_NE(newAt, std::string::npos) << text;
  const size_t newEnd = text.find("</MailMessage>", newAt) + 14;
  EXPECT_EQ(written, xml::EncodeDocument(text.substr(0, newAt), "Shift_JIS") +
                         xml::EncodeDocument(text.substr(newAt, newEnd - newAt), "Shift_JIS",
                                             xml::ShiftJisReaders::kStrict) +
                         xml::EncodeDocument(text.substr(newEnd), "Shift_JIS"));
  EXPECT_NE(written.find("<!--\x92\x86 \x87\x40-->"), std::string::npos);  // 中 ①
  EXPECT_NE(written.find("&#39641;"), std::string::npos);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 4u);  // the comment, the old entry, the instruction, the new one
  EXPECT_EQ(entries.back().subject, kSubject);
}

}  // namespace
