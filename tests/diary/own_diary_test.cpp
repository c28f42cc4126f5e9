// The program's own last save, appended to as bytes: the old bytes are read
// and copied in pieces, never held whole. The saved file is what the splice
// of the whole text gives, and a file that another writer changed after the
// batch opened it is never overwritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activex.h"
#include "append_p.h"
#include "automation/error.h"
#include "diary/append.h"
#include "diary/format.h"
#include "diary/identity.h"
#include "diary/reader.h"
#include "scan.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace {

namespace fs = std::filesystem;
using automation::ObjectPtr;
using automation::Variant;

// A document holding the template, as a batch starts.
ObjectPtr TemplateDocument() {
  auto doc = xml::NewDocument();
  doc->Put("async", Variant(false));
  doc->Call("loadXML", {Variant(diary::kTemplate)});
  return doc;
}

std::string Saved(automation::Object& doc) {
  return xml::EncodeDocument(doc.Get("xml").ToText(), "Shift_JIS");
}

// Entries with texts of every length, so that the place where they go moves
// across the checksum's stripes and the pieces the file is read in.
void AppendEntries(automation::Object& doc, automation::Object& root, int count, int first) {
  for (int n = first; n < first + count; ++n) {
    auto entry = doc.Call("createElement", {Variant("MailMessage")}).AsObject();
    root.Call("appendChild", {Variant(entry)});
    auto subject = doc.Call("createElement", {Variant("M_Subject")}).AsObject();
    entry->Call("appendChild", {Variant(subject)});
    subject->Call("appendChild",
                  {doc.Call("createTextNode",
                            {Variant("日記 " + std::string(n % 41, 'x') + " & </xmldocument>")})});
    auto id = doc.Call("createElement", {Variant("MailID")}).AsObject();
    entry->Call("appendChild", {Variant(id)});
    id->Call("appendChild", {doc.Call("createTextNode", {Variant(std::to_string(n))})});
  }
}

class OwnDiary : public ::testing::Test {
 protected:
  fs::path diary() const { return dir_ / "diary.xml"; }

  // Opens the batch on the diary as the program's own last save of `old`,
  // told by the older record (size and checksum of the whole file) or by
  // the file's stamp.
  static void OpenOwn(diary::Batch& batch, const std::string& old, size_t chunkSize,
                      std::optional<diary::FileStamp> stamp = std::nullopt) {
    batch.Open(diary::LastWrite{diary::IdentityOf(old), diary::HighestNumberIn(old), stamp},
               {.chunkSize = chunkSize});
  }

  // Waits until the diary's last change is older than the ticks of the
  // clock that stamps files, so that its stamp vouches for it: a change
  // from now on moves its times.
  static void LetTheStampSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

  // The ways a batch opens a diary: as the program's own last save, as
  // another writer's read as a stream, or loaded whole.
  enum class Way { kOwn, kStream, kWhole };
  static const char* Said(Way way) {
    return way == Way::kOwn      ? ", own diary"
           : way == Way::kStream ? ", read as a stream"
                                 : ", loaded whole";
  }
  // A batch for `doc` on the diary, whose bytes are `old`, opened `way`.
  std::unique_ptr<diary::Batch> Open(Way way, const ObjectPtr& doc, const std::string& old,
                                     size_t chunkSize,
                                     std::optional<diary::FileStamp> stamp = std::nullopt) {
    auto batch = std::make_unique<diary::Batch>(doc, diary());
    if (way == Way::kOwn)
      OpenOwn(*batch, old, chunkSize, stamp);
    else
      batch->Open(std::nullopt, {.streamForeign = way == Way::kStream, .chunkSize = chunkSize});
    return batch;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::TempDir dir_;
};

TEST_F(OwnDiary, TheStreamedSaveWritesTheSplicedBytes) {
  const std::string bare = Saved(*TemplateDocument());
  const std::string decl = bare.substr(0, bare.find("<xmldocument"));
  std::string one, many;
  {
    auto doc = TemplateDocument();
    AppendEntries(*doc, *doc->Get("documentElement").AsObject(), 1, 1);
    one = Saved(*doc);
    AppendEntries(*doc, *doc->Get("documentElement").AsObject(), 600, 2);
    many = Saved(*doc);
  }
  const std::string entries =
      many.substr(decl.size() + 13, many.rfind("</xmldocument>") - decl.size() - 13);
  const struct {
    const char* why;
    std::string old;
    bool saved;  // in the form a load and a save give
  } rows[] = {
      {"the template as saved", bare, true},
      {"an empty root without a line end", decl + "<xmldocument/>", false},
      {"an empty root with white space after it", decl + "<xmldocument/>\n \t\r\n\n", false},
      {"one entry", one, true},
      {"many entries", many, true},
      {"an end tag in a CDATA section",
       decl + "<xmldocument><MailMessage><M_body><![CDATA[</xmldocument>]]></M_body>"
              "</MailMessage></xmldocument>\n",
       false},
      {"more white space at the end than is read back at once",
       decl + "<xmldocument>" + entries + "</xmldocument>" + std::string(9000, ' ') + "\r\n",
       false},
  };
  for (const auto& row : rows) {
    for (int added : {0, 1, 3}) {
      for (size_t chunk : {size_t{1}, size_t{31}, size_t{4096}, size_t{1} << 20}) {
        if (chunk == 1 && row.old.size() > 10000) continue;  // a piece a byte: small files only
        SCOPED_TRACE(std::string(row.why) + ", " + std::to_string(added) + " entries, pieces of " +
                     std::to_string(chunk));
        testsupport::WriteFile(diary(), row.old);
        auto doc = xml::NewDocument();
        doc->Put("async", Variant(false));
        diary::Batch batch(doc, diary());
        OpenOwn(batch, row.old, chunk);
        ASSERT_TRUE(batch.fast());
        EXPECT_EQ(batch.before(), diary::EndIdentityOf(row.old));
        AppendEntries(*doc, *batch.Root(), added, 1000);
        batch.Render();
        batch.Save();
        const std::string written = testsupport::ReadFile(diary());

        auto alone = TemplateDocument();
        AppendEntries(*alone, *alone->Get("documentElement").AsObject(), added, 1000);
        EXPECT_EQ(written, diary::SpliceEntries(row.old, Saved(*alone)));
        EXPECT_EQ(batch.after(), diary::EndIdentityOf(written));
        EXPECT_EQ(batch.saved(), diary::StampOf(diary()));

        // A diary in the form a load and a save give is written as the
        // whole load, the appends and a save write it.
        if (!row.saved) continue;
        testsupport::WriteFile(diary(), row.old);
        auto whole = xml::NewDocument();
        whole->Put("async", Variant(false));
        diary::Batch loaded(whole, diary());
        loaded.Open(std::nullopt, {.streamForeign = false});
        AppendEntries(*whole, *loaded.Root(), added, 1000);
        loaded.Render();
        EXPECT_EQ(written, loaded.RenderedText());
      }
    }
  }
}

// Another writer changes the diary after the batch opened it: edits it in
// place, saves a copy over it, cuts it short or adds to it. Whichever way
// the batch read it, the save raises, names the file, and leaves the
// changed file as it is, without a temporary file beside it: for a diary
// changed a moment before the batch (its bytes are checked) and for one
// whose stamp vouches for it (the program's own told by its stamp, whose
// old bytes the kernel copies).
TEST_F(OwnDiary, ADiaryChangedAfterTheBatchOpenedItIsNeverOverwritten) {
  std::string old;
  {
    auto doc = TemplateDocument();
    AppendEntries(*doc, *doc->Get("documentElement").AsObject(), 300, 1);
    old = Saved(*doc);
  }
  const size_t close = old.rfind("</xmldocument>");
  auto inPlace = [&](size_t at, char c) {
    return [this, at, c] {
      const int fd = ::open(diary().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
      ::close(fd);
    };
  };
  const struct {
    const char* why;
    std::function<void()> change;
  } changes[] = {
      {"an entry edited in place", inPlace(close / 2, 'y')},
      {"the first byte edited in place", inPlace(0, ' ')},
      {"the white space at the end edited in place", inPlace(old.size() - 1, ' ')},
      {"the same bytes saved over it by a rename",
       [&] {
         testsupport::WriteFile(dir_ / "copy.xml", old);
         fs::rename(dir_ / "copy.xml", diary());
       }},
      {"cut short", [&] { fs::resize_file(diary(), close + 3); }},
      {"an entry added at the end",
       [&] {
         std::string more = old;
         more.insert(close, "<MailMessage><MailID>9999</MailID></MailMessage>");
         const int fd = ::open(diary().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(
             ::pwrite(fd, more.data() + close, more.size() - close, static_cast<off_t>(close)),
             static_cast<ssize_t>(more.size() - close));
         ::close(fd);
       }},
  };
  // The program's own last save, a diary it takes for another writer's
  // (read as a stream), and one loaded whole.
  for (const auto& c : changes)
    for (Way way : {Way::kOwn, Way::kStream, Way::kWhole})
      for (bool settled : {false, true}) {
        SCOPED_TRACE(std::string(c.why) + Said(way) + (settled ? ", settled" : ", just written"));
        testsupport::WriteFile(diary(), old);
        std::optional<diary::FileStamp> stamp;
        if (settled) {
          LetTheStampSettle();
          stamp = diary::StampOf(diary());
          ASSERT_TRUE(stamp.has_value());
        }
        auto doc = xml::NewDocument();
        doc->Put("async", Variant(false));
        auto opened = Open(way, doc, old, 1000, stamp);
        diary::Batch& batch = *opened;
        ASSERT_EQ(batch.fast(), way == Way::kOwn);
        AppendEntries(*doc, *batch.Root(), 2, 500);
        batch.Render();
        c.change();
        const std::string changed = testsupport::ReadFile(diary());
        try {
          batch.Save();
          ADD_FAILURE() << "the save overwrote the changed diary";
        } catch (const automation::Error& e) {
          EXPECT_NE(e.description().find(diary().string()), std::string::npos) << e.description();
        }
        EXPECT_EQ(testsupport::ReadFile(diary()), changed);
        EXPECT_EQ(Names(), std::vector<std::string>{"diary.xml"});
      }
}

// White space that is the root's whole content is a node of its own to a
// load (and an entry without a date to the feed). Once a batch appends
// entries it stands beside them, where the next load would drop it: every
// way of appending drops it, so that all write the same bytes, the file is
// the one a load gives back, and the feed lists the entries alone.
TEST_F(OwnDiary, WhiteSpaceThatIsTheRootsWholeContentGoesWhenEntriesCome) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  const std::string entry =
      "<MailMessage><M_Subject>s</M_Subject><M_Date>2026/12/20 21:05:33</M_Date>"
      "<MailID>5</MailID></MailMessage>";
  auto appendEntry = [](automation::Object& doc, automation::Object& root) {
    auto e = doc.Call("createElement", {Variant("MailMessage")}).AsObject();
    root.Call("appendChild", {Variant(e)});
    for (const auto& [name, text] :
         {std::pair{"M_Subject", "s"}, {"M_Date", "2026/12/20 21:05:33"}, {"MailID", "5"}}) {
      auto f = doc.Call("createElement", {Variant(name)}).AsObject();
      e->Call("appendChild", {Variant(f)});
      f->Call("appendChild", {doc.Call("createTextNode", {Variant(text)})});
    }
  };
  // One batch on the diary as it is, with or without the entry.
  auto batch = [&](Way way, bool withEntry) {
    auto doc = xml::NewDocument();
    doc->Put("async", Variant(false));
    auto b = Open(way, doc, testsupport::ReadFile(diary()), 4096);
    if (withEntry) appendEntry(*doc, *b->Root());
    b->Save();
    return std::pair{testsupport::ReadFile(diary()), b->fast()};
  };
  const struct {
    std::string root, text;
  } rows[] = {
      {"xmldocument", decl + "<xmldocument>\n  \n</xmldocument>\n"},
      {"xmldocument",
       "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>\r\n\t</xmldocument>"},
      {"diary", decl + "<diary>\n  \n</diary>\n"},
  };
  for (const auto& row : rows) {
    for (Way way : {Way::kOwn, Way::kStream, Way::kWhole}) {
      SCOPED_TRACE(row.text + Said(way));
      // Without entries the batch leaves the white space where it is.
      testsupport::WriteFile(diary(), row.text);
      batch(way, false);
      EXPECT_EQ(diary::ReadEntries(diary().string(), "M_", [](diary::Entry&&) {}), 1);

      testsupport::WriteFile(diary(), row.text);
      const auto [written, fast] = batch(way, true);
      EXPECT_FALSE(fast);  // white space behind the start tag is not the program's own form
      EXPECT_EQ(written, decl + "<" + row.root + ">" + entry + "</" + row.root + ">\n");

      // The feed built after it lists the entry alone, read either way.
      for (bool fullParse : {false, true})
        for (const char* max : {"0", "1"}) {
          const fs::path feed = dir_ / "rss.xml";
          quillpostdll::CreateRSSFile2(Variant(feed.string()), Variant(diary().string()),
                                       Variant("t"), Variant("http://d.example/"), Variant("M_"),
                                       Variant(max), {.fullParse = fullParse});
          const std::string text = testsupport::ReadFile(feed);
          EXPECT_NE(text.find("<item rdf:about=\"http://d.example/?Year=2026&amp;Month=12#m5\">"),
                    std::string::npos)
              << text;
          EXPECT_EQ(text.find("<item ", text.find("<item ") + 1), std::string::npos) << text;
        }

      // The next batch, on the program's own save, writes what a whole
      // load does.
      const std::string once = testsupport::ReadFile(diary());
      const auto [own, ownFast] = batch(Way::kOwn, true);
      EXPECT_EQ(ownFast, row.root == "xmldocument");
      testsupport::WriteFile(diary(), once);
      EXPECT_EQ(own, batch(Way::kWhole, true).first);
    }
  }
}

// Bytes this process has read so far by any read call (/proc/self/io).
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Another writer's edit in place, of the same size, with the file's old
// modification time put back; only the change time tells.
void EditKeepingTheModificationTime(const fs::path& file, size_t at, std::string_view bytes) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A diary of a few MiB in the program's own form.
std::string LargeDiary() {
  auto doc = TemplateDocument();
  AppendEntries(*doc, *doc->Get("documentElement").AsObject(), 600, 1);
  const std::string many = Saved(*doc);
  const size_t open = many.find("<xmldocument>") + 13, close = many.rfind("</xmldocument>");
  std::string text = many.substr(0, open);
  for (int i = 0; i < 60; ++i) text.append(many, open, close - open);
  return text + many.substr(close);
}

// The program's own last save told by its stamp is opened by reading its
// ends alone, where the older record has it read whole; either way the save
// writes what the splice of the whole text gives, and leaves the stamp of
// the file it put in place.
TEST_F(OwnDiary, TheStampOfTheLastSaveSparesReadingTheDiaryWhole) {
  const std::string old = LargeDiary();
  testsupport::WriteFile(diary(), old);
  auto batchOn = [&](const std::string& bytes, std::optional<diary::FileStamp> stamp, int added,
                     uint64_t* read) {
    auto doc = xml::NewDocument();
    doc->Put("async", Variant(false));
    diary::Batch batch(doc, diary());
    const uint64_t before = BytesRead();
    OpenOwn(batch, bytes, 1 << 20, stamp);
    *read = BytesRead() - before;
    EXPECT_TRUE(batch.fast());
    AppendEntries(*doc, *batch.Root(), added, 5000);
    batch.Save();
    const std::string written = testsupport::ReadFile(diary());
    auto alone = TemplateDocument();
    AppendEntries(*alone, *alone->Get("documentElement").AsObject(), added, 5000);
    EXPECT_EQ(written, diary::SpliceEntries(bytes, Saved(*alone)));
    EXPECT_EQ(batch.after(), diary::EndIdentityOf(written));
    EXPECT_EQ(batch.saved(), diary::StampOf(diary()));
    return std::pair{written, batch.saved()};
  };
  LetTheStampSettle();
  uint64_t read = 0;
  const auto [once, stamp] = batchOn(old, std::nullopt, 1, &read);
  EXPECT_GE(read, old.size()) << "the older record has the file read whole";
  ASSERT_TRUE(stamp.has_value());
  LetTheStampSettle();
  const auto [twice, again] = batchOn(once, stamp, 3, &read);
  EXPECT_LT(read, once.size() / 16) << "read " << read << " of " << once.size() << " bytes";
  // One small entry: the new file's end takes in the last of the old bytes.
  LetTheStampSettle();
  batchOn(twice, again, 1, &read);
  EXPECT_LT(read, twice.size() / 16);
}

// A stamp that no longer fits the file makes it another writer's, read
// whole: an edit of the same size with the old modification time put back
// (the change time moves), the same bytes under another inode, a touch.
// The batch appends to the file as it is now, and the change stays.
TEST_F(OwnDiary, AStampThatNoLongerFitsMakesTheDiaryAnotherWritersAndItsChangeStays) {
  const std::string old = LargeDiary();
  const size_t edit = old.find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", old.size() / 2);
  ASSERT_NE(edit, std::string::npos);
  const struct {
    const char* why;
    std::function<void()> change;
    bool edited;
  } changes[] = {
      {"an entry edited in place, its modification time put back",
       [&] { EditKeepingTheModificationTime(diary(), edit, "y"); }, true},
      {"the same bytes saved over it by a rename",
       [&] {
         testsupport::WriteFile(dir_ / "copy.xml", testsupport::ReadFile(diary()));
         fs::rename(dir_ / "copy.xml", diary());
       },
       false},
      {"touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, diary().c_str(), nullptr, 0), 0); }, false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.why);
    testsupport::WriteFile(diary(), old);
    std::optional<diary::FileStamp> stamp;
    {
      auto doc = xml::NewDocument();
      doc->Put("async", Variant(false));
      diary::Batch batch(doc, diary());
      OpenOwn(batch, old, 1 << 20);
      batch.Save();
      stamp = batch.saved();
      ASSERT_TRUE(stamp.has_value());
    }
    LetTheStampSettle();
    c.change();
    const std::string changed = testsupport::ReadFile(diary());
    ASSERT_EQ(changed.size(), old.size());
    EXPECT_EQ(changed[edit] == 'y', c.edited);

    auto doc = xml::NewDocument();
    doc->Put("async", Variant(false));
    diary::Batch batch(doc, diary());
    OpenOwn(batch, old, 1 << 20, stamp);
    EXPECT_FALSE(batch.fast());
    AppendEntries(*doc, *batch.Root(), 1, 5000);
    batch.Save();
    auto alone = TemplateDocument();
    AppendEntries(*alone, *alone->Get("documentElement").AsObject(), 1, 5000);
    EXPECT_EQ(testsupport::ReadFile(diary()), diary::SpliceEntries(changed, Saved(*alone)));
  }
}

// The feed's checkpoint made for the diary as the batch found it goes on to
// the file the batch saves, which keeps the bytes it vouches for: the next
// reading of the newest entries reads only what is new. A diary that
// another writer edited since (the same size, the old modification time
// put back) no longer has the checkpoint's stamp, and is read as without
// one. Every reading gives what the full parse gives.
TEST_F(OwnDiary, TheFeedsCheckpointGoesOnToTheSavedFileAndItsFeedReadsOnlyWhatIsNew) {
  const std::string old = LargeDiary();
  const fs::path checkpoint = dir_ / "feed-scan";
  auto newest = [&](uint64_t* read) {
    const uint64_t before = BytesRead();
    diary::NewestEntries quick =
        diary::ReadNewestEntries(diary().string(), "M_", 16, {.checkpoint = checkpoint.string()});
    *read = BytesRead() - before;
    diary::NewestEntries full =
        diary::ReadNewestEntries(diary().string(), "M_", 16, {.fullParse = true});
    EXPECT_EQ(quick.count, full.count);
    EXPECT_EQ(quick.newest, full.newest);
    return quick.count;
  };
  auto stampOfCheckpoint = [&] {
    auto parsed = diary::ParseCheckpoint(testsupport::ReadFile(checkpoint), diary().string());
    return parsed ? parsed->stamp : std::nullopt;
  };
  auto appendTo = [&](int added, int first) {
    auto doc = xml::NewDocument();
    doc->Put("async", Variant(false));
    diary::Batch batch(doc, diary());
    const std::string bytes = testsupport::ReadFile(diary());
    batch.Open(diary::LastWrite{diary::IdentityOf(bytes), diary::HighestNumberIn(bytes)},
               {.checkpoint = checkpoint});
    EXPECT_TRUE(batch.fast());
    AppendEntries(*doc, *batch.Root(), added, first);
    batch.Save();
    return batch.saved();
  };

  testsupport::WriteFile(diary(), old);
  uint64_t read = 0;
  const int64_t count = newest(&read);
  EXPECT_GE(read, old.size()) << "the first reading reads it all";
  EXPECT_EQ(stampOfCheckpoint(), diary::StampOf(diary()));

  const auto saved = appendTo(3, 7000);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(stampOfCheckpoint(), saved) << "the checkpoint names the saved file";
  EXPECT_EQ(newest(&read), count + 3);
  EXPECT_LT(read, old.size() / 16) << "read " << read << " bytes";
  // Again, from the checkpoint that the reading on the stamp's word left.
  appendTo(2, 7100);
  EXPECT_EQ(newest(&read), count + 5);
  EXPECT_LT(read, old.size() / 16) << "read " << read << " bytes";

  // Another writer's edit of an old entry, of the same size, its
  // modification time put back.
  const std::string text = testsupport::ReadFile(diary());
  const size_t at = text.rfind("<MailID>599</MailID>", text.size() - 20000);
  ASSERT_NE(at, std::string::npos);
  EditKeepingTheModificationTime(diary(), at, "<MailID>598</MailID>");
  EXPECT_EQ(newest(&read), count + 5);
  EXPECT_GE(read, old.size()) << "the edited diary is read whole";
}

}  // namespace
