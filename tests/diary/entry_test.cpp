// The entry builder against the diary's format from outside: the bytes a
// saved entry has, which of its elements the library writes, and what the
// program's own readers make of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "activex.h"
#include "automation/error.h"
#include "diary/entry.h"
#include "diary/reader.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"

namespace {

using automation::ObjectPtr;
using automation::Variant;

struct Written {
  std::string name, text;
  bool operator==(const Written&) const = default;
};

class EntryBuilderTest : public ::testing::Test {
 protected:
  EntryBuilderTest() {
    doc_->Put("async", Variant(false));
    doc_->Call("loadXML", {Variant("<?xml version='1.0' encoding='Shift_JIS'?><xmldocument/>")});
    root_ = doc_->Get("documentElement").AsObject();
  }

  // The library's own WriteXMLSub, with a record of what went through it.
  diary::WriteTextElement Library() {
    return [this](const ObjectPtr& document, const ObjectPtr& parent, const std::string& name,
                  const std::string& text) {
      written_.push_back({name, text});
      quillpostdll::WriteXMLSub(Variant(document), Variant(parent), Variant(name), Variant(text));
    };
  }

  std::string Saved() {
    const auto file = dir_ / "diary.xml";
    doc_->Call("Save", {Variant(file.string())});
    return testsupport::ReadFile(file);
  }

  testsupport::TempDir dir_;
  ObjectPtr doc_ = xml::NewDocument();
  ObjectPtr root_;
  std::vector<Written> written_;
};

TEST_F(EntryBuilderTest, WritesTheEntryAsTheFormatGivesItAndTheReadersReadItBack) {
  diary::EntryBuilder entry(doc_, root_, "M_", Library());
  entry.AddItem("From", "hanako@example.jp");
  entry.AddItem("Subject", "");
  entry.AddItem("body", "AB\r\nC");
  entry.AddAttachment("file", "41.sakura.jpg", "sakura.jpg");
  entry.AddItem("Date", "2008/10/10 21:05:33");
  entry.AddReceivedTime("2008/10/10 21:06:00");
  entry.AddMailId(42);

  EXPECT_EQ(Saved(),
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument><MailMessage>"
            "<M_From>hanako@example.jp</M_From><M_Subject>NoData</M_Subject>"
            "<M_body>AB&#13;\nC</M_body><M_file originPath=\"sakura.jpg\">41.sakura.jpg</M_file>"
            "<M_Date>2008/10/10 21:05:33</M_Date><RcvTime>2008/10/10 21:06:00</RcvTime>"
            "<MailID>42</MailID></MailMessage></xmldocument>\n");
  // Every element that holds one text went through the library; the
  // attachment, which carries an attribute, did not.
  EXPECT_EQ(written_, (std::vector<Written>{{"M_From", "hanako@example.jp"},
                                            {"M_Subject", ""},
                                            {"M_body", "AB\r\nC"},
                                            {"M_Date", "2008/10/10 21:05:33"},
                                            {"RcvTime", "2008/10/10 21:06:00"},
                                            {"MailID", "42"}}));

  std::vector<diary::Entry> entries;
  diary::ReadEntries((dir_ / "diary.xml").string(), "M_",
                     [&](diary::Entry&& e) { entries.push_back(std::move(e)); }, {.content = true});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subject, "NoData");
  EXPECT_EQ(entries[0].date, "2008/10/10 21:05:33");
  EXPECT_EQ(entries[0].mailId, "42");
  EXPECT_EQ(entries[0].files, (std::vector<diary::FileItem>{{"41.sakura.jpg", "sakura.jpg"}}));
}

// The entry stands at the root's end before it has a field, so that a
// caller whose field fails finds it there to take away again.
TEST_F(EntryBuilderTest, TheEntryIsAppendedBeforeItsFieldsAndAFailingFieldLeavesIt) {
  diary::EntryBuilder first(doc_, root_, "M_", Library());
  first.AddMailId(1);
  diary::EntryBuilder second(doc_, root_, "M_", Library());
  auto children = [&] { return root_->Get("childNodes").AsObject()->Get("length").ToInt32(); };
  EXPECT_EQ(children(), 2);

  EXPECT_THROW(second.AddItem("X-Weird(1)", "v"), automation::Error);
  EXPECT_THROW(second.AddAttachment("(file)", "2.a.jpg", "a.jpg"), automation::Error);
  EXPECT_EQ(children(), 2);
  // removeChild raises for a node that is not a child of the root.
  root_->Call("removeChild", {Variant(second.element())});
  EXPECT_EQ(children(), 1);
  EXPECT_EQ(Saved(),
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument><MailMessage>"
            "<MailID>1</MailID></MailMessage></xmldocument>\n");
}

}  // namespace
