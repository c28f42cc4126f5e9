/*
 * Drives the XML document object through late-bound Call, Get and Put, and checks the trees it
 * builds and the exact bytes it saves. NewDom makes an empty document; a test then fills it with
 * loadXML or Load, because Root has an element to give only after a load that succeeded. The
 * helpers add entries below that root, Save writes into a TempDir, and the file is read back as
 * bytes or loaded into a second document. SaveAfterLoad does the whole round for the tests of byte
 * stability. Random inputs come from fixed seeds, so a failing case returns on the next run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "accounts.h"
#include "automation/create.h"
#include "testsupport/prefix.h"
#include "xml/text.h"

namespace {

using automation::ObjectPtr;
using automation::Variant;

// The encoding named here is the one Save writes in, so tests that start from this text expect
// Shift_JIS bytes. Save puts double quotes in the declaration where this has single ones.
const char kTemplate[] = "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument/>";

// With async off, Load has finished when it returns, so a test can check its result and the tree
// on the next line.
ObjectPtr NewDom() {
  auto d = automation::CreateObject("Microsoft.XMLDom");
  d->Put("async", Variant(false));
  return d;
}

ObjectPtr Obj(const Variant& v) { return v.AsObject(); }

// The new element belongs to the document but has no place in the tree until the caller appends it
// somewhere.
ObjectPtr Element(const ObjectPtr& doc, const char* name) {
  return Obj(doc->Call("CreateElement", {Variant(name)}));
}

// What WriteXMLSub does: an element holding one text.
ObjectPtr AppendText(const ObjectPtr& doc, const ObjectPtr& parent, const std::string& name,
                     const std::string& text) {
  auto e = Element(doc, name.c_str());
  parent->Call("appendChild", {Variant(e)});
  e->Call("appendChild", {doc->Call("createTextNode", {Variant(text)})});
  return e;
}

std::string Name(const ObjectPtr& n) { return n->Get("NodeName").ToText(); }
int32_t Length(const ObjectPtr& list) { return list->Get("length").ToInt32(); }
// An index past the end gives an empty pointer, not an error, so a wrong index shows up only where
// the result is used.
ObjectPtr Item(const ObjectPtr& list, int32_t i) { return Obj(list->Call("Item", {Variant(i)})); }
ObjectPtr Children(const ObjectPtr& n) { return Obj(n->Get("childNodes")); }
// Empty after a failed load. Tests that go on to use the root therefore assert the load first.
ObjectPtr Root(const ObjectPtr& doc) { return Obj(doc->Get("documentElement")); }

// The entry the mail conversion writes, step by step as it does.
void AppendEntry(const ObjectPtr& doc, const std::string& subject) {
  auto entry = Element(doc, "MailMessage");
  // Needs a document that already has a root element, such as one loaded from kTemplate.
  Root(doc)->Call("appendChild", {Variant(entry)});
  AppendText(doc, entry, "M_Subject", subject);
  auto file = Element(doc, "M_file");
  entry->Call("appendChild", {Variant(file)});
  file->Call("appendChild", {doc->Call("createTextNode", {Variant("41.sakura.jpg")})});
  auto attr = Obj(doc->Call("createAttribute", {Variant("originPath")}));
  // The attribute joins the element while it is still empty and gets its value afterwards, as a
  // text child. SetNamedItem has to attach this very node: with a copy, the value would never
  // reach the saved file.
  Obj(file->Get("Attributes"))->Call("SetNamedItem", {Variant(attr)});
  attr->Call("appendChild", {doc->Call("createTextNode", {Variant("sakura.jpg")})});
  AppendText(doc, entry, "MailID", "42");
}

TEST(XmlDom, BuildsAndSavesTheDiaryInShiftJis) {
  testsupport::TempDir dir;
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("loadXML", {Variant(kTemplate)}).ToBool());
  AppendEntry(doc, "花見 & <夜桜>");
  doc->Call("Save", {Variant((dir / "diary.xml").string())});
  // Save writes one LF after the declaration and one after the root, and adds no indentation
  // between elements. The subject shows both steps of writing text: 花見 becomes the bytes 89 D4 8C
  // A9, while & and < become entities.
  EXPECT_EQ(testsupport::ReadFile(dir / "diary.xml"),
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
            "<xmldocument><MailMessage><M_Subject>\x89\xD4\x8C\xA9 &amp; &lt;\x96\xE9\x8D\xF7&gt;"
            "</M_Subject><M_file originPath=\"sakura.jpg\">41.sakura.jpg</M_file>"
            "<MailID>42</MailID></MailMessage></xmldocument>\n");
  // A bare streaming parser of another make reads it too.
  auto lint = testsupport::RunCommand("xmllint --noout " + (dir / "diary.xml").string() + " 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
}

TEST(XmlDom, HandMadeCodePage932DiarySurvivesLoadAppendSave) {
  testsupport::TempDir dir;
  // As diaries written on Windows hold it: NEC and IBM extensions, FULLWIDTH
  // TILDE, escapes, an attribute, CR LF after the declaration.
  const std::string oldEntries =
      "<MailMessage><M_Subject>\x87\x40\x87\x8A\x81\x60 &amp; &lt;x&gt; \xFA\x40</M_Subject>"
      "<M_file originPath=\"a.jpg\">5.a.jpg</M_file><RcvTime>2008/10/10 21:05:33</RcvTime>"
      "<MailID>6</MailID></MailMessage>"
      "<MailMessage><M_Subject>\x89\xD4\x8C\xA9</M_Subject><MailID>7</MailID></MailMessage>";
  testsupport::WriteFile(dir / "diary.xml",
                         "<?xml version='1.0' encoding='Shift_JIS'?>\r\n"
                         "<xmldocument>" +
                             oldEntries + "</xmldocument>\r\n");
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("Load", {Variant((dir / "diary.xml").string())}).ToBool());
  // Steps from the root to its first entry and on to that entry's M_Subject, whose only child is
  // the text checked below.
  auto first = Item(Children(Item(Children(Root(doc)), 0)), 0);
  EXPECT_EQ(Item(Children(first), 0)->Get("NodeValue").ToText(), "①㈱～ & <x> ⅰ");
  AppendEntry(doc, "新");
  doc->Call("Save", {Variant((dir / "diary.xml").string())});
  const std::string saved = testsupport::ReadFile(dir / "diary.xml");
  const std::string head = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument>";
  ASSERT_EQ(saved.substr(0, head.size()), head);
  // The old entries must come back byte for byte. That holds only if each character is written
  // with the same code it was read from, and if escapes, attributes and the joins between elements
  // stay as they were. The declaration is left out of this comparison because Save rewrites its
  // quotes and its line end.
  EXPECT_EQ(saved.substr(head.size(), oldEntries.size()), oldEntries);
  EXPECT_EQ(saved.substr(head.size() + oldEntries.size()),
            "<MailMessage><M_Subject>\x90\x56</M_Subject><M_file originPath=\"sakura.jpg\">"
            "41.sakura.jpg</M_file><MailID>42</MailID></MailMessage></xmldocument>\n");
}

// Every text a mail header or body can bring, including what XML 1.0
// cannot hold; each must save into a diary that loads again.
TEST(XmlDom, EveryTextSavesIntoADiaryThatLoadsAgain) {
  testsupport::TempDir dir;
  std::vector<std::string> texts = {"",
                                    " ",
                                    "plain",
                                    "a\r\nb\rc\nd",
                                    "\t",
                                    std::string("nul\0inside", 10),
                                    "\x01\x0B\x0C\x1B",
                                    "\x7F\u0085\u2028",
                                    "\xFF\xFE\xFD",
                                    "\xE3\x81",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "\xEF\xBF\xBE",
                                    "]]>",
                                    "</M_Subject>",
                                    "&amp; &#1; &bogus;",
                                    "😀 〜 ¥ é ① ～",
                                    "\"quoted\" 'single'",
                                    " xmlns=\"\""};
  std::mt19937 random(20081010);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 23 and bytes from 0 to 255, so these strings can hold control
    // characters, markup and broken UTF-8 in any mixture.
    std::string s(random() % 24, '\0');
    for (auto& c : s) c = static_cast<char>(random() & 0xFF);
    texts.push_back(s);
  }
  for (const auto& text : texts) {
    auto doc = NewDom();
    ASSERT_TRUE(doc->Call("loadXML", {Variant(kTemplate)}).ToBool());
    auto e = AppendText(doc, Root(doc), "M_Subject", text);
    // The same text goes into an attribute as well, because the two places need different escapes.
    // A reader turns a raw LF or tab in an attribute value into a blank, so those must be written
    // as references there, while in a text they may stand as they are.
    e->Call("setAttribute", {Variant("a"), Variant(text)});
    doc->Call("Save", {Variant((dir / "d.xml").string())});
    auto again = NewDom();
    ASSERT_TRUE(again->Call("Load", {Variant((dir / "d.xml").string())}).ToBool())
        << Obj(again->Get("parseError"))->Get("reason").ToText() << " for "
        << testing::PrintToString(text);
    auto back = Item(Children(Root(again)), 0);
    // What comes back is the mended text, not always the given one: the cut-off bytes E3 81, for
    // instance, return as a single U+FFFD.
    const std::string mended = xml::MendText(text);
    if (!mended.empty()) {  // an empty text node writes nothing to read back
      EXPECT_EQ(Item(Children(back), 0)->Get("NodeValue").ToText(), mended)
          << testing::PrintToString(text);
    }
    // Compared for the empty text too: an empty attribute still stands in the file, unlike an
    // empty text node. If it were missing, getAttribute would give Null and ToText would throw.
    EXPECT_EQ(back->Call("getAttribute", {Variant("a")}).ToText(), mended);
  }
}

// White space is dropped when it stands beside other nodes and kept when it is all an element
// holds. So the first row leaves just b and c, and the second keeps its one text. In the last row
// "x " and " y" are more than white space, which makes three children with b between them.
TEST(XmlDom, LoadDropsWhiteSpaceBetweenNodesOnly) {
  struct Row {
    const char* xml;
    int children;       // of the root
    const char* first;  // name of the root's first child
  } rows[] = {
      {"<a>\n  <b>x</b>\n  <c> </c>\n</a>", 2, "b"},
      {"<a>\r\n</a>", 1, "#text"},  // the element's whole content stays
      {"<a> <!--c--> </a>", 1, "#comment"},
      {"<a>x <b/> y</a>", 3, "#text"},
  };
  for (const auto& r : rows) {
    auto doc = NewDom();
    ASSERT_TRUE(doc->Call("loadXML", {Variant(r.xml)}).ToBool()) << r.xml;
    auto kids = Children(Root(doc));
    EXPECT_EQ(Length(kids), r.children) << r.xml;
    EXPECT_EQ(Name(Item(kids, 0)), r.first) << r.xml;
  }
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("loadXML", {Variant("<a>\n <c> </c>\n</a>")}).ToBool());
  // The table counts only the root's children, so this checks that the blank inside c is still
  // there while the ones around c are gone.
  EXPECT_EQ(Item(Children(Root(doc)), 0)->Get("text").ToText(), " ");
}

TEST(XmlDom, DeclarationIsTheFirstChildOfTheDocument) {
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("loadXML", {Variant(kTemplate)}).ToBool());
  auto kids = Children(doc);
  ASSERT_EQ(Length(kids), 2);
  EXPECT_EQ(Name(Item(kids, 0)), "xml");
  // 7 is the DOM's node type for a processing instruction, which is how the declaration appears
  // among the children.
  EXPECT_EQ(Item(kids, 0)->Get("nodeType").ToInt32(), 7);
  EXPECT_EQ(Name(Item(kids, 1)), "xmldocument");
  // The same object loads again. Its children must be those of the new text alone, and without a
  // declaration the comment comes first.
  ASSERT_TRUE(doc->Call("loadXML", {Variant("<!--c--><x/>")}).ToBool());
  kids = Children(doc);
  EXPECT_EQ(Name(Item(kids, 0)), "#comment");
  EXPECT_EQ(Name(Item(kids, 1)), "x");
  EXPECT_FALSE(Item(kids, 2));
}

TEST(XmlDom, PrefixedNamesAreUsedAsGiven) {
  testsupport::TempDir dir;
  auto doc = NewDom();
  const char* feed =
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>"
      "<rdf:RDF xmlns=\"http://purl.org/rss/1.0/\" xmlns:rdf=\"urn:rdf\" xml:lang=\"ja\" "
      "xmlns:dc=\"urn:dc\"><channel rdf:about=\"u\"><dc:language>ja</dc:language></channel>"
      "</rdf:RDF>";
  ASSERT_TRUE(doc->Call("loadXML", {Variant(feed)}).ToBool());
  auto root = Root(doc);
  EXPECT_EQ(Name(root), "rdf:RDF");
  auto attrs = Obj(root->Get("Attributes"));
  // Namespace declarations count as attributes: xmlns, xmlns:rdf and xmlns:dc together with
  // xml:lang make four.
  ASSERT_EQ(Length(attrs), 4);
  EXPECT_EQ(Name(Item(attrs, 0)), "xmlns");
  EXPECT_EQ(Name(Item(attrs, 1)), "xmlns:rdf");
  EXPECT_EQ(root->Call("getAttribute", {Variant("xml:lang")}).ToText(), "ja");
  auto channel = Item(Children(root), 0);
  EXPECT_EQ(channel->Call("getAttribute", {Variant("rdf:about")}).ToText(), "u");
  EXPECT_EQ(Name(Item(Children(channel), 0)), "dc:language");
  // The prefix is simply part of the name given. The saved dc:date must not bring a declaration of
  // its own, since the root already declares dc.
  AppendText(doc, channel, "dc:date", "2008");
  doc->Call("Save", {Variant((dir / "f.xml").string())});
  // The order of the root's attributes changes: the three declarations come first and xml:lang
  // last, though the feed has xml:lang before xmlns:dc.
  EXPECT_EQ(testsupport::ReadFile(dir / "f.xml"),
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
            "<rdf:RDF xmlns=\"http://purl.org/rss/1.0/\" xmlns:rdf=\"urn:rdf\" xmlns:dc=\"urn:dc\" "
            "xml:lang=\"ja\"><channel rdf:about=\"u\"><dc:language>ja</dc:language>"
            "<dc:date>2008</dc:date></channel></rdf:RDF>\n");
  // Made by hand, the names carry no namespace and nothing is declared.
  auto fresh = NewDom();
  ASSERT_TRUE(fresh->Call("loadXML", {Variant(kTemplate)}).ToBool());
  auto rdf = Element(fresh, "rdf:RDF");
  Root(fresh)->Call("appendChild", {Variant(rdf)});
  auto about = Obj(fresh->Call("createAttribute", {Variant("rdf:about")}));
  about->Put("Value", Variant("x"));
  rdf->Call("setAttributeNode", {Variant(about)});
  EXPECT_EQ(Root(fresh)->Get("xml").ToText(),
            "<xmldocument><rdf:RDF rdf:about=\"x\"/></xmldocument>");
}

TEST(XmlDom, FailedLoadGivesFalseAndAnEmptyDocument) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "broken.xml", "<?xml version='1.0'?><a><b></a>");
  testsupport::WriteFile(dir / "bad-bytes.xml",
                         "<?xml version='1.0' encoding='Shift_JIS'?><a>\x85\x40</a>");
  testsupport::WriteFile(dir / "keep.xml", "old");
  for (const char* file : {"broken.xml", "bad-bytes.xml", "missing.xml"}) {
    auto doc = NewDom();
    // A good document is loaded first, so that the failing Load has a tree to drop. On a fresh
    // object the checks for an empty document would pass even if Load left the old tree alone.
    ASSERT_TRUE(doc->Call("loadXML", {Variant("<x/>")}).ToBool());
    // Each file fails at a different stage: one has tags that do not match, one has bytes that
    // code page 932 does not assign, and one does not exist. All must end in the same state, with
    // a reason to show.
    EXPECT_FALSE(doc->Call("Load", {Variant((dir / file).string())}).ToBool()) << file;
    EXPECT_FALSE(Root(doc)) << file;
    EXPECT_EQ(Length(Children(doc)), 0) << file;
    auto err = Obj(doc->Get("parseError"));
    EXPECT_NE(err->Get("errorCode").ToInt32(), 0) << file;
    EXPECT_FALSE(err->Get("reason").ToText().empty()) << file;
    // Saving the empty document would only destroy a good file.
    EXPECT_THROW(doc->Call("Save", {Variant((dir / "keep.xml").string())}), automation::Error);
    EXPECT_EQ(testsupport::ReadFile(dir / "keep.xml"), "old");
  }
  auto doc = NewDom();
  EXPECT_FALSE(doc->Call("loadXML", {Variant("not xml")}).ToBool());
}

TEST(XmlDom, ReadsNoDtdAndNoExternalEntity) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "secret.txt", "TOPSECRET");
  testsupport::WriteFile(dir / "defaults.dtd", "<!ATTLIST x leaked CDATA \"yes\">");
  testsupport::WriteFile(dir / "x.xml",
                         "<?xml version='1.0'?><!DOCTYPE x SYSTEM \"defaults.dtd\" [\n"
                         "<!ENTITY e SYSTEM \"file://" +
                             (dir / "secret.txt").string() +
                             "\">]>"
                             "<x>&e;</x>");
  auto doc = NewDom();
  // The load itself must succeed: a DTD or an entity that is not read is no error.
  ASSERT_TRUE(doc->Call("Load", {Variant((dir / "x.xml").string())}).ToBool());
  // Null means that the element has no such attribute. Had defaults.dtd been read, its default
  // value "yes" would stand here.
  EXPECT_TRUE(Root(doc)->Call("getAttribute", {Variant("leaked")}).IsNull());
  EXPECT_EQ(Root(doc)->Get("text").ToText().find("TOPSECRET"), std::string::npos);
  // The entity's content is looked for in both views of the tree, the plain text above and the
  // serialised document here.
  EXPECT_EQ(doc->Get("xml").ToText().find("TOPSECRET"), std::string::npos);
}

TEST(XmlDom, FailedSaveLeavesTheOldFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "diary.xml", "old diary");
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("loadXML", {Variant(kTemplate)}).ToBool());
  // A valid name that Shift_JIS has no code for, and no character reference
  // can stand in a name.
  AppendText(doc, Root(doc), "M_Café", "x");
  // Save finds out only while encoding that the name cannot be written, and by then it must not
  // have emptied or cut the existing file.
  EXPECT_THROW(doc->Call("Save", {Variant((dir / "diary.xml").string())}), automation::Error);
  EXPECT_EQ(testsupport::ReadFile(dir / "diary.xml"), "old diary");
  EXPECT_THROW(doc->Call("Save", {Variant((dir / "no-such-folder" / "d.xml").string())}),
               automation::Error);
}

TEST(XmlDom, NodesKeepTheirDocumentAndEveryNodeTheyAreGiven) {
  // Declared outside the block so that it outlives the document object. The checks after the block
  // read the tree through this node alone.
  ObjectPtr root;
  {
    auto doc = NewDom();
    ASSERT_TRUE(doc->Call("loadXML", {Variant("<a/>")}).ToBool());
    root = Root(doc);
    // Made and dropped without a parent: freed with the document.
    for (int i = 0; i < 10; ++i) Element(doc, "loose");
    // Two texts side by side stay two nodes, each object keeps its own.
    auto t1 = Obj(doc->Call("createTextNode", {Variant("a")}));
    auto t2 = Obj(doc->Call("createTextNode", {Variant("b")}));
    root->Call("appendChild", {Variant(t1)});
    root->Call("appendChild", {Variant(t2)});
    // Written after both texts are in the tree. If neighbouring texts were merged into one node,
    // the count below would be 1 and this change could not turn "ab" into "xb".
    t1->Put("NodeValue", Variant("x"));
    EXPECT_EQ(Length(Children(root)), 2);
    EXPECT_EQ(root->Get("xml").ToText(), "<a>xb</a>");
    // A reload gives the document a new tree; the old nodes live on.
    ASSERT_TRUE(doc->Call("loadXML", {Variant("<b/>")}).ToBool());
    EXPECT_EQ(Name(Root(doc)), "b");
    // t2 still belongs to the tree from before the reload, so the new tree refuses it, although
    // both came from the same document object.
    EXPECT_THROW(Root(doc)->Call("appendChild", {Variant(t2)}), automation::Error);
  }
  // The document object is gone here and had moved on to another tree before that. The node must
  // have kept its own tree alive, with the change made through t1.
  EXPECT_EQ(Name(root), "a");
  EXPECT_EQ(root->Get("xml").ToText(), "<a>xb</a>");
}

TEST(XmlDom, RefusesWhatATreeCannotHold) {
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("loadXML", {Variant("<a><b/></a>")}).ToBool());
  auto a = Root(doc);
  auto b = Item(Children(a), 0);
  auto attr = Obj(doc->Call("createAttribute", {Variant("n")}));
  // An attribute is never a child. The refusal must also leave it free, because b takes the same
  // node further down.
  EXPECT_THROW(a->Call("appendChild", {Variant(attr)}), automation::Error);
  EXPECT_THROW(b->Call("appendChild", {Variant(a)}), automation::Error);  // its own ancestor
  // A document holds one root element, and this one already has a.
  EXPECT_THROW(doc->Call("appendChild", {Variant(Element(doc, "second"))}), automation::Error);
  EXPECT_THROW(doc->Call("CreateElement", {Variant("two words")}), automation::Error);
  EXPECT_THROW(doc->Call("createTextNode", {Variant(automation::Null{})}), automation::Error);
  b->Call("setAttributeNode", {Variant(attr)});
  EXPECT_THROW(a->Call("setAttributeNode", {Variant(attr)}), automation::Error);  // in use
  // The same name again replaces the attribute in its place.
  auto again = Obj(doc->Call("createAttribute", {Variant("n")}));
  again->Put("Value", Variant("2"));
  b->Call("setAttribute", {Variant("m"), Variant("1")});
  // As in the DOM, the call hands back the attribute it replaced. m was added after the first n,
  // so n standing first in the text below shows that the new one took the old place instead of
  // going to the end.
  EXPECT_EQ(Name(Obj(b->Call("setAttributeNode", {Variant(again)}))), "n");
  EXPECT_EQ(b->Get("xml").ToText(), "<b n=\"2\" m=\"1\"/>");
  auto other = NewDom();
  ASSERT_TRUE(other->Call("loadXML", {Variant("<c/>")}).ToBool());
  // A node cannot move into a tree that another document object owns.
  EXPECT_THROW(Root(other)->Call("appendChild", {Variant(b)}), automation::Error);
}

TEST(XmlDom, NodeValuesByType) {
  auto doc = NewDom();
  ASSERT_TRUE(
      doc->Call("loadXML", {Variant("<a k=\"v\">t<!--c--><![CDATA[d]]><?p q?></a>")}).ToBool());
  auto a = Root(doc);
  // Elements and documents have no value of their own, so this is Null and not an empty text;
  // ToText on it would throw.
  EXPECT_TRUE(a->Get("NodeValue").IsNull());
  EXPECT_TRUE(doc->Get("NodeValue").IsNull());
  // One child of each kind that carries a value. The comment, the CDATA section and the text have
  // fixed names, while a processing instruction is named by its target, here p.
  auto kids = Children(a);
  const char* names[] = {"#text", "#comment", "#cdata-section", "p"};
  const char* values[] = {"t", "c", "d", "q"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Name(Item(kids, i)), names[i]);
    EXPECT_EQ(Item(kids, i)->Get("NodeValue").ToText(), values[i]);
  }
  // The two properties must agree on an attribute, since callers may read either one.
  auto k = Obj(a->Call("getAttributeNode", {Variant("k")}));
  EXPECT_EQ(k->Get("NodeValue").ToText(), "v");
  EXPECT_EQ(k->Get("Value").ToText(), "v");
}

}  // namespace

namespace {

// Replaces the file with its own saved form and returns the new bytes, so a second call works on
// the result of the first. A failed load comes back as a sentence with the parser's reason, which
// then shows in the caller's comparison with the bytes it expected.
std::string SaveAfterLoad(const std::filesystem::path& file) {
  auto doc = NewDom();
  if (!doc->Call("Load", {Variant(file.string())}).ToBool())
    return "does not load: " + Obj(doc->Get("parseError"))->Get("reason").ToText();
  doc->Call("Save", {Variant(file.string())});
  return testsupport::ReadFile(file);
}

// Load then save gives back the bytes for every form this system and the web
// pages write (Shift_JIS, as Save writes it), and any other file reaches that
// form with its first save and keeps it: no round trip changes or grows what
// a file holds.
TEST(XmlDom, LoadThenSaveKeepsTheBytes) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  struct Row {
    std::string bytes;
    bool ours;  // already in the form Save writes
  } rows[] = {
      {head + "<xmldocument/>\n", true},
      {head + "<xmldocument><MailMessage><M_Subject>\x89\xD4\x8C\xA9 &amp; &lt;x&gt;</M_Subject>"
              "<M_body>a&#13;\nb</M_body><M_file originPath=\"a&amp;b &quot;c&quot;.jpg\">"
              "5.a&amp;b.jpg</M_file><MailID>6</MailID></MailMessage></xmldocument>\n",
       true},
      // Declarations are attributes like any other: their escapes too.
      {head + "<a xmlns:x=\"u&amp;v\"/>\n", true},
      {head + "<a xmlns=\"u&lt;&amp;&gt;&quot;v\" b=\"&amp;#38;\"/>\n", true},
      {head + "<a xmlns:x=\"&#9;&#10;&#13;\" y=\"&#9;&#10;&#13;\">&#13;</a>\n", true},
      {head + "<a b=\"u&amp;v\" c=\"&lt;&gt;&quot;'\">&amp;&lt;&gt;</a>\n", true},
      // Characters that Shift_JIS lacks stand as references.
      {head + "<a b=\"&#128512;\">&#233;&#128512;</a>\n", true},
      {head + "<a><!--c--><![CDATA[<x>]]><?p q?></a>\n", true},
      // Written by others: another quote, references, line ends, spacing.
      {"<?xml version='1.0' encoding='Shift_JIS'?>\r\n<a b='&apos;\"' xmlns:y='&#38;#38;'>\r\n"
       "  <c>&#x3042;&#65;</c>\r\n  <d></d>\r\n</a>\r\n",
       false},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a xmlns:x=\"u&amp;v\">\xE2\x91\xA0</a>", false},
      {"<a x=\"1\"\n y=\"a\nb\tc\"/>", false},
  };
  testsupport::TempDir dir;
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.bytes));
    testsupport::WriteFile(dir / "d.xml", r.bytes);
    const std::string once = SaveAfterLoad(dir / "d.xml");
    // A row already in Save's form must not change at all. For the others only the second round is
    // held to the first, since their quotes, line ends or encoding may change once.
    if (r.ours) {
      EXPECT_EQ(once, r.bytes);
    }
    // The file now holds the result of the first save. An escape that gained or lost a level in
    // each round would show here: u&amp;v written as u&amp;amp;v would grow with every save.
    EXPECT_EQ(SaveAfterLoad(dir / "d.xml"), once);
  }
}

// A long non-ASCII name loads, and saves back as it was, wherever in the
// file it starts: the same name must not load or fail by how far it lies
// from the declaration.
TEST(XmlDom, LongNonAsciiNamesLoadWhereverTheyStart) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  const struct {
    // The name is put between before and after, so the same loop tests it as a target, an element
    // and an attribute.
    const char* what;
    std::string before, after;
  } forms[] = {
      {"processing-instruction target", "<?", "?>"},
      {"element name", "<", "/>"},
      {"attribute name", "<b ", "=\"1\"/>"},
  };
  const std::string characters[] = {"\xB9", "\x89\xD4"};  // a half-width kana, a kanji
  testsupport::TempDir dir;
  for (const auto& form : forms)
    for (const auto& c : characters) {
      std::string name;
      // 150 characters make a name of 150 bytes for the kana and 300 for the kanji.
      for (int i = 0; i < 150; ++i) name += c;
      std::vector<int> failed;
      // Each offset puts that many x in front, so the name starts at 200 byte positions in a row,
      // and the characters of a two-byte name fall on even and on odd ones.
      for (int offset = 0; offset < 200; ++offset) {
        const std::string bytes =
            head + "<a>" + std::string(offset, 'x') + form.before + name + form.after + "</a>\n";
        testsupport::WriteFile(dir / "d.xml", bytes);
        // Failing offsets are collected instead of reported singly, so one message shows whether a
        // name fails everywhere or only in some range.
        if (SaveAfterLoad(dir / "d.xml") != bytes) failed.push_back(offset);
      }
      EXPECT_EQ(failed, std::vector<int>{})
          << form.what << " of " << c.size() << "-byte characters";
    }
}

// Written for strict Shift_JIS readers, a document loads as the same tree
// as written in code page 932, whatever stands where: characters that
// strict Shift_JIS lacks in names, values, texts, comments, instructions,
// CDATA sections and a document type, next to the quotes, brackets and
// "<" and ">" that end them.
TEST(XmlDom, ADocumentForStrictReadersLoadsAsTheSameTree) {
  testsupport::TempDir dir;
  std::mt19937 random(20261220);
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  // All of these are valid element names, and some hold characters that strict Shift_JIS lacks, so
  // they must keep their bytes in both files.
  const char* names[] = {"a", "M_髙", "ｶﾅ", "髙"};
  // These go into the document as they stand, so "&", "<" and "]]>" appear in them only in escaped
  // form. The reference &#9312; is there to meet a ① that the encoder turns into the same
  // reference.
  const char* texts[] = {"①",     "髙~\\", " &amp; &lt;&gt; ", "&#9312;", "'\"", "]]&gt;",
                         "花 ～", "-"};
  // Raw characters, among them those that open or close markup. The callers remove just the
  // sequences that would end their construct too early.
  const char* marks[] = {"①", "髙", "~", "\\", "'", "\"", "<", ">", "]", "[", "?", "-", "花"};
  auto markup = [&](int n) {
    std::string m;
    for (int i = 0; i < n; ++i) m += pick(marks);
    return m;
  };
  // A std::function, because the generator calls itself for the children of an element.
  std::function<std::string(int)> node = [&](int depth) -> std::string {
    // Cases 4 and 5 both fall to the default, so an element is twice as likely as any other kind.
    // Below depth 3 only the four kinds without children are left, which ends the recursion.
    switch (random() % (depth > 3 ? 4 : 6)) {
      case 0:
        return pick(texts);
      case 1: {
        std::string c = markup(1 + random() % 4);
        while (c.find("--") != std::string::npos) c.erase(c.find("--"), 1);
        // A comment may neither hold "--" nor end in "-". The loop above takes out one hyphen at a
        // time, so "---" shrinks to "-", and this drops the last one. The string has at least one
        // character here, as back() needs, since markup made at least one and the loop leaves one
        // of each pair.
        if (c.back() == '-') c.pop_back();
        return "<!--" + c + "-->";
      }
      case 2: {
        std::string p = markup(1 + random() % 4);
        while (p.find("?>") != std::string::npos) p.erase(p.find("?>"), 1);
        return "<?p " + p + "?>";
      }
      case 3: {
        std::string c = markup(1 + random() % 4);
        while (c.find("]]>") != std::string::npos) c.erase(c.find("]]>"), 1);
        // As with the instruction, "]]]>" first becomes "]]>" and then "]>", which no longer ends
        // the section.
        return "<![CDATA[" + c + "]]>";
      }
      default: {
        const std::string name = pick(names);
        const char q = random() % 2 ? '"' : '\'';
        std::string value = markup(random() % 4);
        // Only the value's own quote and "<" are not allowed to stand raw. The other quote, ">"
        // and the brackets stay, because those are what the encoder must not mistake for the end
        // of the tag.
        for (char& c : value)
          if (c == q || c == '<') c = 'v';
        std::string e = "<" + name + " k=" + q + value + q + ">";
        // Up to three children, each one level deeper.
        for (int i = random() % 4; i > 0; --i) e += node(depth + 1);
        return e + "</" + name + ">";
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::string text = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
    // About every third document has a document type whose entity value and comment hold quotes,
    // brackets and ">" that do not end it.
    if (random() % 3 == 0) text += "<!DOCTYPE r [<!ENTITY e \"]>①'\"><!-- ' ] > ① -->]>\n";
    text += "<r>" + node(0) + node(0) + "</r>\n";
    // Both files are made from the same text, so a difference between the trees can come only from
    // the way the characters were written.
    testsupport::WriteFile(dir / "cp932.xml", xml::EncodeDocument(text, "Shift_JIS"));
    const std::string strict =
        xml::EncodeDocument(text, "Shift_JIS", xml::ShiftJisReaders::kStrict);
    testsupport::WriteFile(dir / "strict.xml", strict);
    auto a = NewDom(), b = NewDom();
    ASSERT_TRUE(a->Call("Load", {Variant((dir / "cp932.xml").string())}).ToBool()) << text;
    ASSERT_TRUE(b->Call("Load", {Variant((dir / "strict.xml").string())}).ToBool())
        << text << "\n"
        << Obj(b->Get("parseError"))->Get("reason").ToText();
    // The serialised text compares names, values and kinds of node at once. A reference written
    // where it is not read as one, as in a comment, would remain as the letters &#9312; in b and
    // differ from the ① in a.
    EXPECT_EQ(b->Get("xml").ToText(), a->Get("xml").ToText()) << text;
  }
}

}  // namespace

namespace {
// A diary path that is a link, to a diary the web server's account reads
// through its group: Save replaces the diary, the link stays, and so do the
// diary's group and mode.
TEST(XmlDom, SaveThroughALinkKeepsTheLinkAndTheDiarysGroup) {
  // An ordinary account may give a file only to a group it belongs to, so without a second group
  // there is nothing to tell a kept group from a default one.
  const auto group = platformtest::SecondGroup();
  if (!group) GTEST_SKIP() << "this account belongs to no second group to give a file";
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "srv");
  testsupport::WriteFile(dir / "srv/diary.xml", kTemplate);
  // An owner of -1 leaves the owner as it is and changes only the group.
  ASSERT_EQ(::chown((dir / "srv/diary.xml").c_str(), static_cast<uid_t>(-1), *group), 0);
  ASSERT_EQ(::chmod((dir / "srv/diary.xml").c_str(), 0640), 0);
  // The target is relative, so it is resolved from the folder of the link, not from the working
  // directory.
  std::filesystem::create_symlink("srv/diary.xml", dir / "diary.xml");
  auto doc = NewDom();
  ASSERT_TRUE(doc->Call("Load", {Variant((dir / "diary.xml").string())}).ToBool());
  AppendEntry(doc, "花見");
  doc->Call("Save", {Variant((dir / "diary.xml").string())});
  // Writing a new file over the link's own path would turn the link into a plain file and leave
  // srv/diary.xml without the entry; this check and the next tell the two apart.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "diary.xml"));
  EXPECT_NE(testsupport::ReadFile(dir / "srv/diary.xml").find("41.sakura.jpg"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "srv/diary.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, *group);
  // The mask cuts off the file type bits that st_mode also carries. A replacement file made with
  // default rights would show another mode or group here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}
}  // namespace
