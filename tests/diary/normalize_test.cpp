// A diary another program wrote, read as a stream and written in the form
// a load and a save give: byte for byte what the document object model
// writes, and a batch appended to it gives the bytes of the whole load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "diary/append.h"
#include "diary/identity.h"
#include "normalize.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace {

using automation::Variant;

// Single quotes and no line end after it: a save writes double quotes and a line end, so input
// that starts with this is never already in the saved form.
const std::string kDecl = "<?xml version='1.0' encoding='Shift_JIS'?>";

// The literals here are UTF-8; this makes the bytes match the Shift_JIS that the declaration
// names.
std::string Sjis(const std::string& utf8) { return xml::EncodeDocument(utf8, "Shift_JIS"); }

// What a load of the file and a save write; nothing when it does not load.
std::optional<std::string> LoadAndSave(const std::filesystem::path& file,
                                       const std::filesystem::path& saved) {
  auto doc = xml::NewDocument();
  // With async off, the load has finished by the time its result is tested on the next line.
  doc->Put("async", Variant(false));
  if (!doc->Call("load", {Variant(file.string())}).ToBool()) return std::nullopt;
  doc->Call("save", {Variant(saved.string())});
  return testsupport::ReadFile(saved);
}

// Each test gets a temporary directory of its own, so no diary is there until the test writes one.
class Foreign : public ::testing::Test {
 protected:
  std::filesystem::path diary() const { return dir_ / "diary.xml"; }
  testsupport::TempDir dir_;
};

// Holds the things a rewrite can easily lose: two-byte characters, a reference in a text and in an
// attribute, and &#13; before a line end. A parser turns a raw carriage return into a line feed,
// so only the reference keeps it, and the writer has to put it out as a reference again.
const std::string kEntry =
    "<MailMessage><M_From>a@example.jp</M_From><M_Subject>花見 &amp; 夜桜</M_Subject>"
    "<M_Date>2008/4/5 10:00:00</M_Date><M_body>一行目&#13;\n二行目</M_body>"
    "<M_file originPath=\"a&amp;b.jpg\">1.a&amp;b.jpg</M_file><RcvTime>x</RcvTime>"
    "<MailID>2</MailID></MailMessage>";

// For each row the load and save supply the expected bytes, so the table holds no outputs of its
// own. A new form needs only its input here, provided that it loads.
TEST_F(Foreign, TheStreamWritesWhatALoadAndASaveWrite) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += kEntry;  // longer than one encoded chunk
  struct Row {
    const char* why;
    // Bytes, not text: some rows are UTF-8, and one starts with a byte-order mark, so each row
    // encodes itself.
    std::string bytes;
  } rows[] = {
      {"our own shape", Sjis(kDecl + "<xmldocument>" + kEntry + kEntry + "</xmldocument>")},
      {"as the document layer saves it",
       Sjis("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<xmldocument>" + kEntry +
            "</xmldocument>\n")},
      {"indented, one entry a line",
       Sjis(kDecl + "\r\n<xmldocument>\n  " + kEntry + "\n  " + kEntry + "\n</xmldocument>\n\n")},
      {"indented fields", Sjis(kDecl + "<xmldocument>\n <MailMessage>\n  <M_Subject> a </M_Subject>"
                                       "\n  <M_body>\n\n</M_body>\n  <MailID>3</MailID>\n"
                                       " </MailMessage>\n</xmldocument>")},
      {"white space as an element's only child, and beside a comment",
       Sjis(kDecl + "<xmldocument><MailMessage><M_a>  </M_a><M_b> <!--c--> </M_b>"
                    "<M_c>\t<![CDATA[ ]]>\t</M_c></MailMessage></xmldocument>")},
      {"empty elements of both forms",
       Sjis(kDecl + "<xmldocument><MailMessage/><MailMessage></MailMessage>"
                    "<MailMessage><M_x></M_x><M_y/></MailMessage></xmldocument>")},
      {"an empty root", Sjis(kDecl + "<xmldocument/>")},
      {"an empty root with an end tag", Sjis(kDecl + "<xmldocument></xmldocument>\n")},
      {"comments and processing instructions around and inside",
       Sjis(kDecl + "<!-- before --><?style x=\"1\"?>\n<xmldocument><!--in-->" + kEntry +
            "<?pi?><?pi data?></xmldocument>\n<!-- after -->")},
      {"CDATA sections, one holding ]]>",
       Sjis(kDecl + "<xmldocument><MailMessage><M_body><![CDATA[a<b&c]]]]><![CDATA[>d]]>"
                    "</M_body><M_x>t<![CDATA[]]>u</M_x></MailMessage></xmldocument>")},
      {"references in texts and attributes",
       Sjis(kDecl + "<xmldocument><MailMessage a=\"&lt;&amp;&gt;&quot;&apos;&#9;&#10;&#13;x\" "
                    "b='\t\n'><M_s>&#x3042;&#12354;&#x1F600;&#13;&#10;&gt;]]&gt;</M_s>"
                    "</MailMessage></xmldocument>")},
      {"line ends of every kind", Sjis(kDecl + "<xmldocument><MailMessage><M_b>a\r\nb\rc\nd"
                                               "</M_b></MailMessage></xmldocument>")},
      {"namespaces with escapes",
       Sjis(kDecl + "<xmldocument xmlns='urn:d' xmlns:p=\"u&amp;v\"><p:MailMessage p:x='1' "
                    "xml:lang='ja'><p:M_s xmlns:q='urn:q' q:y='2'>s</p:M_s></p:MailMessage>"
                    "</xmldocument>")},
      {"NEC and IBM characters, half-width kana",
       Sjis(kDecl + "<xmldocument><MailMessage><M_s>①㈱Ⅻ 髙﨑 ｶﾀｶﾅ ～</M_s></MailMessage>"
                    "</xmldocument>")},
      {"a root of another name",
       Sjis(kDecl + "<diary><MailMessage><M_s>s</M_s></MailMessage></diary>")},
      {"another name for the encoding, and standalone",
       Sjis("<?xml version=\"1.0\" encoding=\"sjis\" standalone=\"yes\"?><xmldocument>" + kEntry +
            "</xmldocument>")},
      {"UTF-8",
       "<?xml version='1.0' encoding='UTF-8'?><xmldocument><MailMessage><M_s>😀 ①"
       "</M_s></MailMessage></xmldocument>"},
      {"a declaration without an encoding",
       "<?xml version='1.0'?><xmldocument><MailMessage><M_s>s</M_s></MailMessage></xmldocument>"},
      {"no declaration", "<xmldocument><MailMessage><M_s>s</M_s></MailMessage></xmldocument>"},
      {"a byte-order mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><xmldocument/>"},
      {"many entries", Sjis(kDecl + "<xmldocument>" + big + "</xmldocument>")},
  };
  for (const auto& r : rows) {
    testsupport::WriteFile(diary(), r.bytes);
    const auto want = LoadAndSave(diary(), dir_ / "saved.xml");
    // An assertion, because the value is dereferenced below; it also catches a row that the
    // document layer itself cannot load.
    ASSERT_TRUE(want) << r.why;
    const auto got = diary::NormalizeDiary(diary().string());
    ASSERT_TRUE(got) << r.why;
    EXPECT_EQ(got->bytes, *want) << r.why;
    // The identity is that of the bytes found on disk, not of the normalized bytes. The two differ
    // whenever normalizing changes anything.
    EXPECT_EQ(got->identity, diary::IdentityOf(r.bytes)) << r.why;
  }
}

// Random diaries from pieces of every kind of node, nested at random: the
// stream writes what a load and a save write whenever the file loads.
TEST_F(Foreign, RandomDiariesComeOutAsALoadAndASaveWriteThem) {
  // Setting the variable to the seed shown in a failure's trace repeats that run; without it every
  // run draws new diaries. Text that is not a number reads as seed 0.
  const char* seedText = std::getenv("QUILLPOST_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                 : std::random_device{}();
  SCOPED_TRACE("QUILLPOST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // Takes one draw from the generator per call. Adding, removing or reordering draws changes what
  // a given seed produces.
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  const char* names[] = {"MailMessage", "M_Subject", "p:M_Date", "MailID", "x", "M_file"};
  const char* attributes[] = {"",
                              " originPath=\"a&amp;b.jpg\"",
                              " a='&lt;&#9;&#10;\t\n'",
                              " xmlns:p='urn:p'",
                              " xmlns='u&amp;v'",
                              " xml:lang='ja' b=\"'\""};
  const char* texts[] = {"花見",          " ",      "\n  ",  "\r\n", "a &amp; b &lt;c&gt;",
                         "&#x3042;&#13;", "]]&gt;", "ｶﾅ①～", "\t"};
  // The second piece closes its section after x and leaves a bare ]]> in the text, which XML
  // forbids. A round that draws it in content is therefore not well-formed and exercises the
  // branch where nothing loads.
  const char* others[] = {"<!--c-->", "<![CDATA[x]]>y]]>", "<![CDATA[]]>",
                          "<?pi?>",   "<?pi d a t a?>",    "<![CDATA[ ]]>"};
  const char* outside[] = {"<!--c-->", "<?pi?>", "<?pi d a t a?>"};  // allowed beside the root
  // A std::function, because the lambda calls itself by name. Of ten kinds, three give a text, one
  // a comment, section or instruction, and six an element. Below depth 4 only texts come, which
  // ends the recursion: elements nest at most five deep under the root.
  std::function<std::string(int)> node = [&](int depth) -> std::string {
    const int kind = static_cast<int>(random() % 10);
    if (kind < 3 || depth > 4) return pick(texts);
    if (kind < 4) return pick(others);
    std::string name = pick(names);
    // The prefix p is bound only where a drawn attribute or the root happens to declare it, and an
    // unbound prefix is an error under XML namespaces. The prefixed name is therefore replaced by
    // a plain one.
    if (name.starts_with("p:")) name = "M_Date";
    std::string out = "<" + name + pick(attributes);
    const int children = static_cast<int>(random() % 4);
    // An element without children comes out in both spellings, as <x/> or as <x></x>. The second
    // draw is made only when there are no children.
    if (children == 0 && random() % 2) return out + "/>";
    out += ">";
    for (int i = 0; i < children; ++i) out += node(depth + 1);
    return out + "</" + name + ">";
  };
  int compared = 0;
  // Stops at the first failure, so that the output shows one diary and not hundreds.
  for (int round = 0; round < 300 && !HasFailure(); ++round) {
    std::string text = random() % 4 ? kDecl : "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
    if (random() % 5 == 0) text += pick(outside) + "\n";
    text += "<xmldocument" + std::string(random() % 4 ? "" : " xmlns:p='urn:p'") + ">";
    const int entries = static_cast<int>(random() % 6);
    // Starts at depth 0 directly under the root, so texts, comments and sections stand there
    // beside the elements.
    for (int i = 0; i < entries; ++i) text += node(0);
    text += "</xmldocument>";
    if (random() % 5 == 0) text += "\n" + pick(outside);
    testsupport::WriteFile(diary(), Sjis(text));
    const auto want = LoadAndSave(diary(), dir_ / "saved.xml");
    const auto got = diary::NormalizeDiary(diary().string());
    // What the document layer refuses, the stream must refuse as well. There are no bytes to
    // compare then, and the round is not counted.
    if (!want) {
      EXPECT_FALSE(got) << text;
      continue;
    }
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->bytes, *want) << text;
    ++compared;
  }
  // Guards against an empty success: if most rounds drew files that do not load, the test would
  // otherwise pass having compared almost nothing.
  EXPECT_GT(compared, 100);
}

// These the stream leaves to the whole load: it reads them but does not
// write them itself, or they do not load at all.
TEST_F(Foreign, WhatOnlyTheTreeHandlesIsLeftToTheLoad) {
  // The first two are well-formed but have a document type. The others do not load: a missing end
  // tag, a text cut off after an entry, two raw bytes added after the encoding step so that they
  // reach the disk unchanged, and an empty file.
  const std::string rows[] = {
      Sjis(kDecl + "<!DOCTYPE xmldocument [<!ENTITY who \"花子\">]><xmldocument><M>&who;</M>"
                   "</xmldocument>"),
      Sjis(kDecl + "<!DOCTYPE xmldocument><xmldocument/>"),
      Sjis(kDecl + "<xmldocument><MailMessage></xmldocument>"),
      Sjis(kDecl + "<xmldocument>" + kEntry),
      Sjis(kDecl) + "<xmldocument>\x85\x40</xmldocument>",
      "",
  };
  for (const auto& bytes : rows) {
    testsupport::WriteFile(diary(), bytes);
    EXPECT_FALSE(diary::NormalizeDiary(diary().string())) << bytes;
  }
  // A missing file gives an empty result too, not an exception.
  EXPECT_FALSE(diary::NormalizeDiary((dir_ / "missing.xml").string()));
}

// A batch appended to a diary someone else wrote: the stream and the whole
// load give the same bytes, the same identity before and the same numbers.
TEST_F(Foreign, ABatchGivesTheBytesOfTheWholeLoad) {
  // In turn: white space between entries, a root without content, a comment after the root, a root
  // of another name, and another name for the encoding.
  const std::string rows[] = {
      Sjis(kDecl + "\n<xmldocument>\n  " + kEntry + "\n  " + kEntry + "\n</xmldocument>\n"),
      Sjis(kDecl + "<xmldocument/>"),
      Sjis(kDecl + "<xmldocument>" + kEntry + "</xmldocument><!--after-->"),
      Sjis(kDecl + "<diary>" + kEntry + "</diary>"),
      Sjis("<?xml version='1.0' encoding='sjis'?><xmldocument>" + kEntry + "</xmldocument>"),
  };
  for (const auto& bytes : rows) {
    std::string rendered[2];
    int32_t highest[2];
    std::optional<diary::FileIdentity> before[2];
    // Way 0 reads the diary as a stream, way 1 loads it whole. The file is written afresh and the
    // document is new each time, so neither way sees anything the other left.
    for (int way = 0; way < 2; ++way) {
      testsupport::WriteFile(diary(), bytes);
      auto doc = xml::NewDocument();
      doc->Put("async", Variant(false));
      diary::Batch batch(doc, diary());
      // Passing no last write makes the batch take the diary for another writer's, which is why
      // fast() must be false in both ways.
      batch.Open(std::nullopt, {.streamForeign = way == 0});
      EXPECT_FALSE(batch.fast());
      auto entry = doc->Call("createElement", {Variant("MailMessage")}).AsObject();
      // The entry goes under batch.Root() and not under a root looked up by name, so the same code
      // serves the row whose root is diary.
      batch.Root()->Call("appendChild", {Variant(entry)});
      auto id = doc->Call("createElement", {Variant("MailID")}).AsObject();
      entry->Call("appendChild", {Variant(id)});
      id->Call("appendChild", {doc->Call("createTextNode", {Variant("77")})});
      batch.Render();
      // Compares the rendered text and never calls Save.
      rendered[way] = batch.RenderedText();
      highest[way] = batch.highestNumber();
      before[way] = batch.before();
    }
    EXPECT_EQ(rendered[0], rendered[1]) << bytes;
    EXPECT_EQ(highest[0], highest[1]) << bytes;
    EXPECT_EQ(before[0], before[1]) << bytes;
    // The line before ties both ways together, so checking one of them against the bytes on disk
    // covers the other.
    EXPECT_EQ(before[0], diary::IdentityOf(bytes));
  }
}

}  // namespace

// The program's own diary is appended to as bytes, and the identity it
// records for the next pass must be that of the file it wrote: from an
// empty root, with and without new entries, at every alignment of the
// root's end tag.
TEST_F(Foreign, OwnDiaryRecordsTheIdentityOfTheFileItWrote) {
  // Empty for the first batch, which also finds no diary file; from then on it carries what each
  // batch recorded to the next.
  std::optional<diary::LastWrite> last;
  // The leading 0 saves a root without entries, which the second batch then has to extend. The
  // later zeros save again with nothing to add, once after a single entry and once after several.
  const int batches[] = {0, 1, 0, 2, 1, 3, 0, 1, 5, 1};
  int next = 1;
  for (int n : batches) {
    auto doc = xml::NewDocument();
    doc->Put("async", Variant(false));
    diary::Batch batch(doc, diary());
    batch.Open(last);
    // Only the first batch goes the slow way. If a recorded identity did not fit the file, the
    // next batch would not be fast and would fail here.
    EXPECT_EQ(batch.fast(), last.has_value());
    // The counter next runs on across batches, so the filler grows with every entry: the first
    // text is 1, one x and 日記, and the fourteenth and last is 14, fourteen x and 日記.
    for (int i = 0; i < n; ++i, ++next) {
      auto entry = doc->Call("createElement", {Variant("MailMessage")}).AsObject();
      batch.Root()->Call("appendChild", {Variant(entry)});
      auto id = doc->Call("createElement", {Variant("MailID")}).AsObject();
      entry->Call("appendChild", {Variant(id)});
      // Texts of every length move the end tag across the checksum's stripes.
      id->Call("appendChild",
               {doc->Call("createTextNode",
                          {Variant(std::to_string(next) + std::string(next % 37, 'x') + "日記")})});
    }
    batch.Render();
    batch.Save();
    const std::string written = testsupport::ReadFile(diary());
    // The recorded identity is checked against one computed from the whole file read back. It
    // stops at the first mismatch, because the next batch would start from the wrong record.
    ASSERT_EQ(batch.after(), diary::IdentityOf(written)) << written;
    // No file stamp is handed on, so the next batch has only the identity by which to recognize
    // its own save.
    last = diary::LastWrite{batch.after(), batch.highestNumber()};
  }
}
