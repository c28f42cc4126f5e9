// The stream readers held against the document object model: for diaries
// this program wrote and for diaries someone else edited, every reader
// gives what a load of the whole file and a walk through its nodes gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "automation/error.h"
#include "diary/append.h"
#include "diary/format.h"
#include "diary/reader.h"
#include "diary_files.h"
#include "reader_p.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace diary {
// Readable differences.
void PrintTo(const Entry& e, std::ostream* out) {
  // Missing and empty values print differently, name=(none) against name="", so a failed
  // comparison shows whether a reader gave no value or an empty one.
  auto field = [&](const char* name, const std::optional<std::string>& v) {
    *out << name << "=" << (v ? "\"" + *v + "\"" : "(none)") << " ";
  };
  field("subject", e.subject);
  field("date", e.date);
  field("mailId", e.mailId);
  field("failure", e.failure);
  field("body", e.body);
  for (const auto& f : e.files) *out << "file=" << f.storedName << "|" << f.originPath << " ";
}
}  // namespace diary

namespace {

using automation::ObjectPtr;
using automation::Variant;
using diarytest::Entry;

// Names Shift_JIS, so text that starts with it has to pass through Sjis() before it is written.
// The UTF-8 row carries its own declaration and is written as it stands, which also lets it hold
// 😀, a character Shift_JIS has no code for.
const std::string kDecl = "<?xml version='1.0' encoding='Shift_JIS'?>";

// Changes the ASCII letters a to z and leaves other bytes alone, so UTF-8 sequences survive. The
// prefix is not converted where the names are compared: it must be passed in capitals ("X_"), or
// no prefixed name matches.
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}
// Strips spaces but no tabs or line ends. For a string of spaces alone the first erase takes
// everything, and the second then gets npos + 1, which is 0, and erases nothing from an empty
// string.
std::string TrimSpaces(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}
ObjectPtr Child(const ObjectPtr& n, int i) {
  return n->Get("childNodes").AsObject()->Call("item", {Variant(i)}).AsObject();
}
int Count(const ObjectPtr& n) { return n->Get("childNodes").AsObject()->Get("length").ToInt32(); }

// The readers' rules walked through a loaded document. nullopt when the
// load fails.
std::optional<std::vector<diary::Entry>> ByDocument(const std::filesystem::path& path,
                                                    const std::string& prefix) {
  auto doc = xml::NewDocument();
  // Set before the load, so that the call returns with the whole tree built and the walk below
  // does not meet a half-loaded document.
  doc->Put("async", Variant(false));
  if (!doc->Call("load", {Variant(path.string())}).ToBool()) return std::nullopt;
  // The walk takes the second top-level node as the root, the declaration being the first. A
  // document with fewer than two nodes has no entries to compare and counts as a failed load.
  if (Count(doc) < 2) return std::nullopt;
  ObjectPtr root = Child(doc, 1);
  std::vector<diary::Entry> entries;
  // Each child of the root gives one entry, whatever its node type or name. A comment or a stray
  // text between two messages becomes an entry with no fields and no failure, and it still counts
  // in the total the readers must return.
  for (int i = 0; i < Count(root); ++i) {
    ObjectPtr node = Child(root, i);
    diary::Entry e;
    if (node->Get("nodeType").ToInt32() == 1) {
      for (int k = 0; k < Count(node); ++k) {
        ObjectPtr field = Child(node, k);
        if (field->Get("nodeType").ToInt32() != 1) continue;
        const std::string name = field->Get("nodeName").ToText();
        // Names are compared without regard to case, so M_File and mailid are recognised. nodeName
        // includes a namespace prefix: p:M_Subject becomes P:M_SUBJECT and is not taken as the
        // subject.
        const std::string upper = Upper(name);
        std::optional<std::string> value;
        // The value is that of the first child node, not the joined text of the element.
        // <M_body><!--x-->y</M_body> therefore gives "x", <M_Date><b>x</b></M_Date> gives none
        // because an element's nodeValue is null, and <MailID></MailID> gives none because it has
        // no child.
        if (Count(field) > 0) {
          Variant v = Child(field, 0)->Get("nodeValue");
          if (!v.IsNull()) value = v.ToText();
        }
        // A listed field without a value fails the entry and holds nothing;
        // the others keep theirs.
        std::optional<std::string>* listed = upper == prefix + "SUBJECT" ? &e.subject
                                             : upper == prefix + "DATE"  ? &e.date
                                             : upper == "MAILID"         ? &e.mailId
                                                                         : nullptr;
        // The field takes the outcome of its last occurrence, while a failure once set stays.
        // <M_Date/> followed by <M_Date>2008/9/12 1:00:00</M_Date> ends with that date and a
        // failed entry; a subject "s" followed by one that holds just the comment c ends as "c".
        if (listed) {
          if (!value && !e.failure) e.failure = "no text";
          *listed = value ? std::optional<std::string>(TrimSpaces(*value)) : std::nullopt;
        } else if (upper == prefix + "BODY") {
          // Unlike the listed fields, the body keeps its spaces, and an empty body element neither
          // fails the entry nor clears a body found before it.
          if (value) e.body = *value;
        } else if (Variant origin = field->Call("getAttribute", {Variant("originPath")});
                   !origin.IsNull() && value) {
          // A picture is recognised by its originPath attribute and not by its element's name. It
          // needs a value too, so <M_file originPath='e.jpg'/> adds no file. The stored name is
          // trimmed, the origin path is not.
          e.files.push_back({TrimSpaces(*value), origin.ToText()});
        }
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Failures are compared by their presence: their texts are the reader's own.
void ExpectSameEntries(std::vector<diary::Entry> got, std::vector<diary::Entry> want,
                       const std::string& why) {
  // Both lists are copies, so this rewriting leaves the caller's failure texts alone; the caller
  // goes on using its expected list for further checks.
  for (auto* list : {&got, &want})
    for (auto& e : *list)
      if (e.failure) e.failure = "failed";
  // The sizes must agree before the loop indexes both lists. A failed ASSERT here leaves just this
  // helper, and the calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size()) << why;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << why << ", entry " << i;
}

// Each test gets a fresh fixture and with it its own directory. Within a test the path stays the
// same, so every row overwrites the diary of the row before.
class Readers : public ::testing::Test {
 protected:
  std::filesystem::path diary() const { return dir_ / "diary.xml"; }
  testsupport::TempDir dir_;
};

std::string Sjis(const std::string& utf8) { return xml::EncodeDocument(utf8, "Shift_JIS"); }

std::string Picture(int number, const std::string& name) {
  std::string e = "<M_file originPath=\"";
  xml::AppendEscapedAttribute(e, name);
  e += "\">";
  xml::AppendEscapedText(e, diary::AttachmentText(number, name));
  return e + "</M_file>";
}

// Subject, date and body go in unescaped, so a caller can pass references or whole elements
// through them, and must escape anything meant as plain text. M_From and RcvTime are there as
// elements that belong to no field of an entry.
std::string Full(const std::string& subject, const std::string& date, int id,
                 const std::string& body, const std::string& pictures) {
  return "<MailMessage><M_From>a@example.jp</M_From><M_Subject>" + subject +
         "</M_Subject><M_Date>" + date + "</M_Date><M_body>" + body + "</M_body>" + pictures +
         "<RcvTime>2008/10/10 21:06:00</RcvTime><MailID>" + std::to_string(id) +
         "</MailID></MailMessage>";
}

TEST_F(Readers, EveryReaderSeesWhatTheDocumentModelSees) {
  // Four entries in three months, 2008/4 twice, then 2008/6 and 2009/12, so the month list has a
  // repeat to drop and one month has two entries to give. The carriage return is written as &#13;
  // because an XML parser turns a literal CR LF into a single line feed.
  const std::string own =
      Full("花見", "2008/4/5 10:00:00", 3, "桜が&#13;\n満開",
           Picture(1, "a.jpg") + Picture(2, "b&c.png")) +
      Full("夜桜", "2008/4/6 21:00:00", 4, "月", "") +
      Full("梅雨", "2008/6/1 9:00:00", 7, "雨", Picture(5, "x \"y\".gif") + Picture(6, "z.jpg")) +
      Full("年末", "2009/12/31 23:59:59", 8, "", "");
  struct Row {
    const char* why;
    std::string bytes;
    std::string prefix = "M_";
  } rows[] = {
      {"our own shape", Sjis(kDecl + "<xmldocument>" + own + "</xmldocument>")},
      {"indented by an editor",
       Sjis(kDecl + "\n<xmldocument>\n  " +
            Full("a", "2008/1/2 3:04:05", 9, "b", Picture(8, "p.jpg")) +
            "\n  <MailMessage>\n    <M_Subject> 空白 </M_Subject>\n    <M_Date>2008/1/9 1:00:00"
            "</M_Date>\n    <MailID>10</MailID>\n  </MailMessage>\n</xmldocument>\n")},
      {"comments, CDATA and processing instructions",
       Sjis(kDecl +
            "<xmldocument><!--edited--><MailMessage><M_Subject><![CDATA[a<b]]></M_Subject>"
            "<M_Date>2008/2/2 2:02:02</M_Date><M_body><!--x-->y</M_body>"
            "<M_file originPath='q.jpg'><?pi?>11.q.jpg</M_file><MailID>12</MailID>"
            "</MailMessage>" +
            own + "</xmldocument>")},
      {"references in attributes and texts",
       Sjis(kDecl + "<xmldocument><MailMessage><M_Subject>&#x3042;&amp;&lt;</M_Subject>"
                    "<M_Date>2008/3/3 3:03:03</M_Date><M_File originPath=\"a&amp;b&#x3042;&quot;\">"
                    "13.a&amp;b</M_File><MailID>14</MailID></MailMessage></xmldocument>")},
      {"entries the feed cannot list",
       Sjis(kDecl + "<xmldocument><MailMessage><M_Subject/><M_Date>2008/5/5 5:05:05</M_Date>"
                    "</MailMessage><MailMessage><M_Date><b>x</b></M_Date></MailMessage>"
                    "<MailMessage><M_body/><M_file originPath='e.jpg'/></MailMessage>"
                    "text<MailMessage><MailID>15</MailID></MailMessage></xmldocument>")},
      {"a field without a value takes nothing from the others, and the later of two wins",
       Sjis(kDecl + "<xmldocument><MailMessage><M_Subject/><M_Date>2008/9/9 9:09:09</M_Date>"
                    "<M_body>b</M_body><MailID>24</MailID></MailMessage><MailMessage>"
                    "<M_Date>2008/9/10 1:00:00</M_Date><MailID></MailID><M_Subject>s</M_Subject>"
                    "</MailMessage><MailMessage><M_Subject>s</M_Subject><M_Subject><!--c-->"
                    "</M_Subject><M_Date>2008/9/11 1:00:00</M_Date><MailID>25</MailID>"
                    "</MailMessage><MailMessage><M_Date/><M_Date>2008/9/12 1:00:00</M_Date>"
                    "<MailID>26</MailID></MailMessage></xmldocument>")},
      {"dates the display page cannot use",
       Sjis(kDecl + "<xmldocument>" + Full("a", "2008-1-1", 16, "b", "") +
            Full("c", "x/1/1 1:00:00", 17, "d", "") + Full("e", "2008/1", 18, "f", "") +
            Full("g", "2008/01/3 1:00:00", 19, "h", "") + "</xmldocument>")},
      {"names in other cases and another prefix",
       Sjis(kDecl + "<xmldocument><MailMessage><X_subject>s</X_subject><x_date>2008/7/7 7:07:07"
                    "</x_date><X_BODY>b</X_BODY><mailid>20</mailid></MailMessage>"
                    "<MailMessage><M_Subject>m</M_Subject><M_Date>2008/7/8 1:00:00</M_Date>"
                    "<MailID>21</MailID></MailMessage></xmldocument>"),
       "X_"},
      {"namespaces", Sjis(kDecl + "<xmldocument xmlns:p='urn:p'><MailMessage><p:M_Subject>n"
                                  "</p:M_Subject><M_Date>2008/8/8 8:08:08</M_Date>"
                                  "<p:f p:originPath='w.jpg'>22.w.jpg</p:f><MailID>23</MailID>"
                                  "</MailMessage></xmldocument>")},
      {"a UTF-8 diary", "<?xml version='1.0' encoding='UTF-8'?><xmldocument>" + own +
                            Full("😀", "2010/1/1 0:00:00", 30, "①", Picture(29, "😀.jpg")) +
                            "</xmldocument>"},
      {"an empty root", Sjis(kDecl + "<xmldocument/>")},
  };
  for (const auto& r : rows) {
    testsupport::WriteFile(diary(), r.bytes);
    // The expected entries are worked out from the same file with the same prefix, so a new row
    // needs no hand-written result. The row must load, though, as everything below dereferences
    // this value.
    auto want = ByDocument(diary(), r.prefix);
    ASSERT_TRUE(want) << r.why;
    const std::string path = diary().string();

    std::vector<diary::Entry> got;
    int64_t count = diary::ReadEntries(
        path, r.prefix, [&](diary::Entry&& e) { got.push_back(std::move(e)); }, {.content = true});
    // The returned count covers every child of the root, failed entries and those made from
    // comments or text included.
    EXPECT_EQ(count, static_cast<int64_t>(want->size())) << r.why;
    ExpectSameEntries(got, *want, r.why);

    // Without content only the feed's three fields.
    std::vector<diary::Entry> bare;
    diary::ReadEntries(path, r.prefix, [&](diary::Entry&& e) { bare.push_back(std::move(e)); });
    auto wantBare = *want;
    // The failure stays in the expectation: an entry with an empty subject is reported as failed
    // whether or not content is asked for.
    for (auto& e : wantBare) e.body.reset(), e.files.clear();
    ExpectSameEntries(bare, wantBare, std::string(r.why) + ", without content");

    // The set sorts the months and drops repeats, so ReadMonths has to return them ascending and
    // once each. Dates that MonthOf refuses add nothing: of the dates "2008-1-1", "x/1/1 1:00:00",
    // "2008/1" and "2008/01/3 1:00:00" just the last gives a month, 2008/1.
    std::set<diary::YearMonth> months;
    for (const auto& e : *want)
      if (e.date)
        if (auto m = diary::MonthOf(*e.date)) months.insert(*m);
    const auto read = diary::ReadMonths(path, r.prefix);
    EXPECT_EQ(std::vector<diary::YearMonth>(months.begin(), months.end()), read) << r.why;

    for (const auto& month : months) {
      std::vector<diary::Entry> inMonth, wantMonth;
      for (const auto& e : *want)
        if (e.date && diary::MonthOf(*e.date) == month) wantMonth.push_back(e);
      // ReadMonth gets no content option, yet its entries are compared with their bodies and
      // files, so it has to deliver these unasked. Its count is that of the month's entries, not
      // of the whole diary.
      EXPECT_EQ(diary::ReadMonth(path, r.prefix, month,
                                 [&](diary::Entry&& e) { inMonth.push_back(std::move(e)); }),
                static_cast<int64_t>(wantMonth.size()));
      ExpectSameEntries(inMonth, wantMonth,
                        std::string(r.why) + ", month " + std::to_string(month.month));
    }

    for (const auto& e : *want) {
      if (!e.mailId) continue;
      auto one = diary::ReadMailId(path, r.prefix, *e.mailId);
      ASSERT_TRUE(one) << r.why << ", MailID " << *e.mailId;
      EXPECT_EQ(one->mailId, e.mailId);
    }
    // No row uses this number. An unknown MailID gives an empty result and does not raise, unlike
    // a diary that cannot be read.
    EXPECT_FALSE(diary::ReadMailId(path, r.prefix, "999999")) << r.why;
  }
}

// A month needs a number before the first slash, a number after it and a second slash. "2008/1"
// lacks the second slash and "2008//5" the month's number, so both give nothing, while "2008/01/5"
// and "2008/1/5 9:03:07" give the same month.
TEST_F(Readers, MonthsComeFromTheFirstTwoPiecesOfTheDate) {
  const struct {
    const char* date;
    std::optional<diary::YearMonth> month;
  } cases[] = {
      {"2008/10/10 21:05:33", diary::YearMonth{2008, 10}},
      {"2008/1/5 9:03:07", diary::YearMonth{2008, 1}},
      {"2008/01/5", diary::YearMonth{2008, 1}},  // the display page reads the numbers
      {"2008/1", std::nullopt},                  // no day: the feed fails on it too
      {"2008-1-5", std::nullopt},
      {"/1/5", std::nullopt},
      {"2008//5", std::nullopt},
      {"y/1/5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diary::MonthOf(c.date), c.month) << c.date;
}

// The highest number is what the intake's byte search finds in our own
// form, and it is also found in a diary someone else indented.
TEST_F(Readers, TheHighestNumberIsTheOneTheTextNames) {
  // The highest number, 120, sits on a picture whose message has MailID 8, so looking at the
  // MailIDs alone would give a wrong answer.
  const std::string entries =
      Full("a", "2008/1/1 1:00:00", 3, "b", Picture(1, "x.jpg") + Picture(2, "y.jpg")) +
      Full("c", "2008/1/2 1:00:00", 4, "<MailID>99</MailID>", "") +
      Full("d", "2008/1/3 1:00:00", 8, "e", Picture(120, "z.jpg"));
  const std::string own = kDecl + "<xmldocument>" + entries + "</xmldocument>";
  // The escaped tags are text of the body and not an element, so the 99 does not count and the
  // message's own 4 is the highest.
  const std::string escaped =
      kDecl + "<xmldocument>" +
      Full("c", "2008/1/2 1:00:00", 4, "&lt;MailID&gt;99&lt;/MailID&gt;", "") + "</xmldocument>";
  struct Row {
    std::string text;
    int32_t highest;
  } rows[] = {
      {own, 120},
      {escaped, 4},
      {kDecl + "<xmldocument/>", -1},
      {kDecl + "<xmldocument>\n <MailMessage>\n  <MailID> 41 </MailID>\n </MailMessage>\n"
               "</xmldocument>",
       41},
  };
  for (const auto& r : rows) {
    testsupport::WriteFile(diary(), Sjis(r.text));
    EXPECT_EQ(diary::ReadHighestNumber(diary().string()), r.highest) << r.text;
  }
  // The loop left its last row in the file, so the first diary is written again before the reader
  // and the byte search are compared on the same bytes.
  testsupport::WriteFile(diary(), Sjis(own));
  EXPECT_EQ(diary::ReadHighestNumber(diary().string()), diary::HighestNumberIn(Sjis(own)));
}

TEST_F(Readers, ADiaryThatCannotBeReadRaisesForEveryReader) {
  const struct {
    const char* why;
    std::string bytes;
    int32_t code;
  } rows[] = {
      {"not well-formed", Sjis(kDecl + "<xmldocument><MailMessage></xmldocument>"),
       automation::kUnexpected},
      {"no root after the declaration", Sjis(kDecl + "<!--only-->"), automation::kUnexpected},
      {"empty", "", automation::kUnexpected},
  };
  const std::string path = diary().string();
  auto none = [](diary::Entry&&) {};
  for (const auto& r : rows) {
    testsupport::WriteFile(diary(), r.bytes);
    EXPECT_FALSE(ByDocument(diary(), "M_")) << r.why;
    // Runs one reader and expects an Error with the row's code and the diary's path in its
    // description. ADD_FAILURE records a reader that did not raise without ending the test, so the
    // remaining readers are still tried on the same file.
    auto expectRaises = [&](const std::function<void()>& read, const char* reader) {
      try {
        read();
        ADD_FAILURE() << r.why << ": " << reader << " did not raise";
      } catch (const automation::Error& e) {
        EXPECT_EQ(e.code(), r.code) << r.why << ", " << reader;
        EXPECT_NE(e.description().find(path), std::string::npos) << e.description();
      }
    };
    expectRaises([&] { diary::ReadEntries(path, "M_", none); }, "ReadEntries");
    expectRaises([&] { diary::ReadNewestEntries(path, "M_", 3); }, "ReadNewestEntries");
    expectRaises([&] { diary::ReadMonths(path, "M_"); }, "ReadMonths");
    expectRaises([&] { diary::ReadMonth(path, "M_", {2008, 1}, none); }, "ReadMonth");
    expectRaises([&] { diary::ReadMailId(path, "M_", "1"); }, "ReadMailId");
    expectRaises([&] { diary::ReadHighestNumber(path); }, "ReadHighestNumber");
  }
  // A missing file is told apart from a damaged one by its code: kPermissionDenied here,
  // kUnexpected for the rows above.
  std::filesystem::remove(diary());
  try {
    diary::ReadEntries(path, "M_", none);
    ADD_FAILURE() << "a missing diary was read";
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.code(), automation::kPermissionDenied);
  }
}

}  // namespace
