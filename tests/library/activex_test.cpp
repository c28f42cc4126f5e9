// The class ActiveX: creation by ProgID, myRegRead against the hive, and
// the XML node helpers on the caller's document.
#include <gtest/gtest.h>

#include "activex.h"
#include "automation/create.h"
#include "diary_files.h"
#include "hive/hive.h"
#include "quillpostdll/activex.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"

namespace {

using automation::ObjectPtr;
using automation::Variant;

// The trailing backslash matters: myRegRead joins base and name as they are, so this base plus
// "AttachFileID" names a value inside the Quillpost3 key.
const char kKey[] = "HKLM\\Software\\Quillpost3\\";

// Runs through one registration from start to end: creation fails, the library is registered and
// used, then unregistered, and creation fails again. The order is the point, since each step
// relies on the hive state left by the one before.
TEST(ActiveX, CreationByProgIdLoadsTheRegisteredLibrary) {
  testsupport::TempPrefix prefix;
  // The fresh prefix has no registration yet, so the later success can only come from
  // RegisterServer.
  EXPECT_THROW(automation::CreateObject(quillpostdll::kProgId), automation::Error);
  ASSERT_TRUE(testsupport::RegisterServer(quillpostdll::kLibraryFile));
  auto& h = hive::Hive::Default();
  EXPECT_EQ(h.GetValue("HKCR\\QuillpostDLL.ActiveX\\CLSID", "")->text, quillpostdll::kClassId);
  EXPECT_EQ(
      h.GetValue("HKCR\\TypeLib\\" + std::string(quillpostdll::kTypeLibId) + "\\3.0", "")->text,
      "QuillpostDLL");
  // Stored through the default hive of this process; reading "41" back below shows that the loaded
  // library looks into the same hive.
  h.SetValue("HKLM\\Software\\Quillpost3", "AttachFileID", hive::Value::String("41"));

  // The lower-case spelling is deliberate: the registered key is QuillpostDLL.ActiveX, and a
  // ProgID is found without regard to case.
  auto activeX = automation::CreateObject("quillpostdll.activex");
  EXPECT_EQ(activeX->Call("myRegRead", {Variant(kKey), Variant("AttachFileID")}).ToText(), "41");
  // Every creation gives a new object; all of them answer alike.
  auto second = automation::CreateObject(quillpostdll::kProgId);
  EXPECT_NE(second.get(), activeX.get());

  // The library works on the caller's document, late-bound.
  testsupport::TempDir dir;
  // The document comes from another ProgID and reaches the library only as an object in a Variant,
  // so the library has to call it by member names.
  auto doc = automation::CreateObject("Microsoft.XMLDom");
  ASSERT_TRUE(doc->Call("loadXML", {Variant("<?xml version='1.0' encoding='Shift_JIS'?>"
                                            "<xmldocument/>")})
                  .ToBool());
  // The entry is a reference to a node, so it can be attached to the root while still empty; the
  // fields written later show up in the saved document.
  auto entry = doc->Call("CreateElement", {Variant("MailMessage")}).AsObject();
  doc->Get("documentElement").AsObject()->Call("appendChild", {Variant(entry)});
  // Only the first pair spells out its type. The list takes its element type from it, and the
  // other braces convert to that.
  for (auto [name, text] :
       {std::pair{"M_Subject", "花見"}, {"M_Date", "2008/10/10 21:05:33"}, {"MailID", "42"}})
    activeX->Call("WriteXMLSub", {Variant(doc), Variant(entry), Variant(name), Variant(text)});
  // The feed builder takes the diary as a path, so the document has to be on disk before
  // CreateFeed runs.
  doc->Call("Save", {Variant((dir / "diary.xml").string())});
  diarytest::CreateFeed(*activeX, dir / "rss.xml", dir / "diary.xml", "日記", "http://x/", "M_",
                        Variant("0"));
  auto feed = diarytest::ReadFeed(dir / "rss.xml");
  ASSERT_EQ(feed.items.size(), 1u);
  EXPECT_EQ(feed.items[0].title, "花見");
  // Year and month come from M_Date and the fragment from MailID: 2008/10/10 with 42 gives
  // ?Year=2008&Month=10#m42.
  EXPECT_EQ(feed.items[0].link, "http://x/?Year=2008&Month=10#m42");

  // Both references are dropped first, so no object of the library is still held here when its
  // registration goes.
  activeX.reset();
  second.reset();
  ASSERT_TRUE(testsupport::UnregisterServer(quillpostdll::kLibraryFile));
  // The library has already been loaded in this process, yet creation must still fail once the
  // registration is gone.
  EXPECT_THROW(automation::CreateObject(quillpostdll::kProgId), automation::Error);
}

// A table of base and name pairs against one prepared key. Whatever is missing, of the wrong type
// or no registry path must give an empty text and must not throw.
TEST(ActiveX, MyRegReadGivesTextOrNothing) {
  testsupport::TempPrefix prefix;
  auto& h = hive::Hive::Default();
  h.SetValue("HKLM\\Software\\Quillpost3", "AttachFileID", hive::Value::String("41"));
  h.SetValue("HKLM\\Software\\Quillpost3", "thisisTitle", hive::Value::String("花見日記"));
  h.SetValue("HKLM\\Software\\Quillpost3", "Empty", hive::Value::String(""));
  h.SetValue("HKLM\\Software\\Quillpost3", "Five", hive::Value::DWord(5));
  // Too large for 32 bits: a read cut to a DWORD would give 705032704 instead.
  h.SetValue("HKLM\\Software\\Quillpost3", "Big", hive::Value::QWord(5000000000ull));
  h.SetValue("HKLM\\Software\\Quillpost3", "List", hive::Value::Multi({"a", "b"}));
  h.SetValue("HKLM\\Software\\Quillpost3", "Bytes", hive::Value::Binary({1, 2}));
  h.SetValue("HKLM\\Software\\Quillpost3", "7", hive::Value::String("seven"));
  h.SetValue("HKLM\\Software\\Quillpost3", "", hive::Value::String("default"));
  // Catches a base without its trailing backslash: "HKLM\Software\Quillpost3" plus "AttachFileID"
  // splits at the last backslash into the key HKLM\Software and this value name.
  h.SetValue("HKLM\\Software", "Quillpost3AttachFileID", hive::Value::String("elsewhere"));
  struct Row {
    Variant base, name;
    std::string want;
    const char* why;
  } rows[] = {
      {Variant(kKey), Variant("AttachFileID"), "41", "a stored text"},
      {Variant(kKey), Variant("attachfileid"), "41", "names without case"},
      {Variant(kKey), Variant("thisisTitle"), "花見日記", "Japanese text"},
      {Variant(kKey), Variant("Missing"), "", "a missing value"},
      {Variant(kKey), Variant("Empty"), "", "an empty text reads the same as a missing one"},
      {Variant(kKey), Variant("Five"), "5", "a DWORD gives its decimal text"},
      {Variant(kKey), Variant("Big"), "5000000000", "a QWORD too"},
      {Variant(kKey), Variant("List"), "", "a list of texts has no text form"},
      {Variant(kKey), Variant("Bytes"), "", "nor have raw bytes"},
      {Variant(kKey), Variant(int32_t{7}), "seven", "a number names the value by its digits"},
      {Variant(kKey), Variant(""), "default", "nothing after the backslash: the default value"},
      {Variant("HKLM\\Software\\Quillpost3"), Variant("AttachFileID"), "elsewhere",
       "no separator is put in between"},
      {Variant("HKLM\\Software\\NoSuchKey\\"), Variant("AttachFileID"), "", "a missing key"},
      {Variant("NOROOT\\x\\"), Variant("y"), "", "not a registry path"},
      {Variant(automation::Null{}), Variant("AttachFileID"), "", "a null base"},
      {Variant(kKey), Variant(automation::Null{}), "", "a null name"},
      {Variant(automation::Array{Variant("a")}), Variant("AttachFileID"), "", "an array"},
  };
  // Made directly, not by ProgID, so this prefix needs no registered library.
  auto activeX = quillpostdll::NewActiveX();
  for (const auto& r : rows) {
    Variant got = activeX->Call("myRegRead", {r.base, r.name});
    // Checked apart from the text, because an empty Variant also converts to "" and would pass the
    // comparison below.
    EXPECT_TRUE(got.IsText()) << r.why;
    EXPECT_EQ(got.ToText(), r.want) << r.why;
  }
}

// Gives each test a document with one empty MailMessage to write into. The library object is made
// once per test and outlasts repeated SetUp calls, which replace only the document and the entry.
class NodeHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = xml::NewDocument();
    ASSERT_TRUE(
        doc_->Call("loadXML", {Variant("<xmldocument><MailMessage/></xmldocument>")}).ToBool());
    // Has to be fetched again after each load, since the entry belongs to the document just built.
    entry_ = doc_->Get("documentElement").AsObject()->Get("firstChild").AsObject();
  }
  void Write(Variant name, Variant text) {
    activeX_->Call("WriteXMLSub",
                   {Variant(doc_), Variant(entry_), std::move(name), std::move(text)});
  }
  std::string EntryXml() { return entry_->Get("xml").ToText(); }

  ObjectPtr activeX_ = quillpostdll::NewActiveX();
  ObjectPtr doc_, entry_;
};

// Covers how values turn into text: an empty text or empty Variant becomes "NoData", while a
// single space is kept. U+0001, which XML 1.0 does not allow, becomes U+FFFD.
TEST_F(NodeHelpers, WriteXMLSubAppendsOneElementWithOneText) {
  struct Row {
    Variant text;
    std::string xml;
  } rows[] = {
      {Variant(""), "<t>NoData</t>"},
      {Variant(), "<t>NoData</t>"},  // empty converts to the empty text
      {Variant(" "), "<t> </t>"},
      {Variant(int32_t{42}), "<t>42</t>"},
      {Variant(2.5), "<t>2.5</t>"},
      {Variant("花見 & <桜>"), "<t>花見 &amp; &lt;桜&gt;</t>"},
      {Variant("a\x01"
               "b"),
       "<t>a\uFFFDb</t>"},
  };
  for (const auto& r : rows) {
    // Starts each row on a new document; otherwise the elements of earlier rows would pile up in
    // the entry.
    SetUp();
    Write(Variant("t"), r.text);
    EXPECT_EQ(EntryXml(), "<MailMessage>" + r.xml + "</MailMessage>") << r.xml;
    auto t = entry_->Get("firstChild").AsObject();
    // The serialized form cannot show whether the text was split into several nodes, so the
    // children are counted, also for the row with "&" and "<".
    EXPECT_EQ(t->Get("childNodes").AsObject()->Get("length").ToInt32(), 1);
  }
  SetUp();
  // The prefix dc is declared nowhere in this document, and the name is still accepted.
  Write(Variant("dc:date"), Variant("1"));
  Write(Variant("dc:date"), Variant("2"));  // nothing is replaced or merged
  EXPECT_EQ(EntryXml(), "<MailMessage><dc:date>1</dc:date><dc:date>2</dc:date></MailMessage>");
}

// Null arguments, names that XML does not allow and wrong objects must each throw.
TEST_F(NodeHelpers, WriteXMLSubFailuresAppendNothing) {
  EXPECT_THROW(Write(Variant("t"), Variant(automation::Null{})), automation::Error);
  EXPECT_THROW(Write(Variant(automation::Null{}), Variant("x")), automation::Error);
  EXPECT_THROW(Write(Variant("two words"), Variant("x")), automation::Error);
  EXPECT_THROW(Write(Variant("<t>"), Variant("x")), automation::Error);
  EXPECT_THROW(activeX_->Call("WriteXMLSub", {Variant("not a document"), Variant(entry_),
                                              Variant("t"), Variant("x")}),
               automation::Error);
  EXPECT_THROW(activeX_->Call("WriteXMLSub",
                              {Variant(doc_), Variant(ObjectPtr()), Variant("t"), Variant("x")}),
               automation::Error);
  // No SetUp runs between the cases, so an element left behind by any of the failed calls would
  // show here.
  EXPECT_EQ(EntryXml(), "<MailMessage/>");
}

// Reads the value of the node itself, not of its children, and answers "" for whatever has none,
// down to arguments that are no nodes.
TEST_F(NodeHelpers, MyGetXMLObjDataReadsNodeValues) {
  Write(Variant("M_Subject"), Variant("花見"));
  auto element = entry_->Get("firstChild").AsObject();
  // The attribute is never attached to an element; its value can be read all the same.
  auto attr = doc_->Call("createAttribute", {Variant("originPath")}).AsObject();
  attr->Put("Value", Variant("sakura.jpg"));
  auto comment = doc_->Call("createComment", {Variant("note")}).AsObject();
  struct Row {
    Variant node;
    std::string want;
    const char* why;
  } rows[] = {
      {Variant(element), "", "an element has no value"},
      {element->Get("firstChild"), "花見", "its text node"},
      {Variant(attr), "sakura.jpg", "an attribute"},
      {Variant(comment), "note", "a comment"},
      {Variant(doc_), "", "the document"},
      {Variant(ObjectPtr()), "", "an empty object reference"},
      {Variant(), "", "nothing at all"},
      {Variant("text"), "", "not an object"},
      {Variant(activeX_), "", "an object that is no node"},
  };
  for (const auto& r : rows) {
    Variant got = activeX_->Call("myGetXMLObjData", {r.node});
    EXPECT_TRUE(got.IsText()) << r.why;
    EXPECT_EQ(got.ToText(), r.want) << r.why;
  }
}

}  // namespace
