// The class ActiveX through its typed client, created by ProgID from a
// registered hive and called by the contract's member names: the registry
// read, the node helpers on the caller's document, and both feed builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/create.h"
#include "diary_files.h"
#include "hive/hive.h"
#include "quillpostdll/client.h"
#include "testsupport/prefix.h"

namespace {

using automation::Variant;

// Registers the library in a private prefix and creates the object from it for each test. Members
// are destroyed in reverse order, so object_ is released before prefix_ goes away.
class LibraryClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before CreateObject, which finds the library through this registration. A failed
    // ASSERT here also keeps the test body from running.
    ASSERT_TRUE(testsupport::RegisterServer(quillpostdll::kLibraryFile));
    object_ = automation::CreateObject(quillpostdll::kProgId);
    ASSERT_TRUE(object_);
  }

  testsupport::TempPrefix prefix_;
  automation::ObjectPtr object_;
  testsupport::TempDir dir_{"qp-client"};
};

TEST_F(LibraryClient, MyRegReadGivesTheTextOrNothing) {
  hive::Hive::Default().SetValue("HKLM\\Software\\Quillpost3", "thisisTitle",
                                 hive::Value::String("花見日記"));
  quillpostdll::Client library(*object_);
  EXPECT_EQ(library.myRegRead("HKLM\\Software\\Quillpost3\\", "thisisTitle"), "花見日記");
  EXPECT_EQ(library.myRegRead("HKLM\\Software\\Quillpost3\\", "Missing"), "");
}

// Writes through the typed client and checks the result on the caller's own node, with no document
// handed back by the library.
TEST_F(LibraryClient, WriteXMLSubAndMyGetXMLObjDataWorkOnTheCallersDocument) {
  auto doc = automation::CreateObject("Microsoft.XMLDom");
  ASSERT_TRUE(
      doc->Call("loadXML", {Variant("<xmldocument><MailMessage/></xmldocument>")}).ToBool());
  auto entry = doc->Get("documentElement").AsObject()->Get("firstChild").AsObject();
  quillpostdll::Client library(*object_);
  library.WriteXMLSub(doc, entry, "M_Subject", "花見");
  library.WriteXMLSub(doc, entry, "file", "");
  EXPECT_EQ(entry->Get("xml").ToText(),
            "<MailMessage><M_Subject>花見</M_Subject><file>NoData</file></MailMessage>");
  auto subject = entry->Get("firstChild").AsObject();
  // The value sits in the text node below M_Subject, so that child is passed, not the element.
  EXPECT_EQ(library.myGetXMLObjData(subject->Get("firstChild").AsObject()), "花見");
  EXPECT_EQ(library.myGetXMLObjData(subject), "");  // an element has no value of its own
}

// Builds two feeds from one diary of three entries, to compare the call without a limit with the
// one that takes it.
TEST_F(LibraryClient, CreateRSSFileListsWhatCreateRSSFile2ListsWithAHundred) {
  const auto diary = dir_ / "diary.xml";
  diarytest::WriteDiary(diary, {diarytest::Entry("一", "2008/10/10 21:05:33", "1"),
                                diarytest::Entry("二", "2008/10/11 21:05:33", "2"),
                                diarytest::Entry("三", "2008/10/12 21:05:33", "3")});
  quillpostdll::Client library(*object_);
  // Reads the feed back from disk and keeps its order, so the comparisons check order as well as
  // choice.
  auto titles = [](const std::filesystem::path& feed) {
    std::vector<std::string> out;
    for (const auto& item : diarytest::ReadFeed(feed).items) out.push_back(item.title);
    return out;
  };
  library.CreateRSSFile((dir_ / "all.xml").string(), diary.string(), "日記", "http://x/", "M_");
  EXPECT_EQ(titles(dir_ / "all.xml"), (std::vector<std::string>{"一", "二", "三"}));
  // The limit "1" lists two entries, the last two of the diary, and they stay in diary order: 二
  // before 三.
  library.CreateRSSFile2((dir_ / "newest.xml").string(), diary.string(), "日記", "http://x/", "M_",
                         "1");
  EXPECT_EQ(titles(dir_ / "newest.xml"), (std::vector<std::string>{"二", "三"}));
  // The first item is 二, so its link carries that entry's MailID, 2, and not the number of the
  // newest one.
  EXPECT_EQ(diarytest::ReadFeed(dir_ / "newest.xml").items[0].link,
            "http://x/?Year=2008&Month=10#m2");
}

}  // namespace
