/*
 * Writes small diaries for the library's tests and reads the resulting feeds back into plain
 * fields. Entry texts pass through WriteDiary and WriteDiaryText to a Shift_JIS file, CreateFeed
 * hands that path to the library, and ReadFeed loads the outcome by child position. Two more
 * helpers change a file under an unchanged name, one by writing over its bytes and one by swapping
 * in an equal copy. The functions share no state except the files at the paths they are given.
 */
#include "diary_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "diary/identity.h"
#include "testsupport/prefix.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace diarytest {

using automation::ObjectPtr;
using automation::Variant;

namespace {
// Only the text is escaped: "a<b" is written as "a&lt;b", while the name goes in as given and has
// to be a valid element name.
std::string Field(const std::string& name, const std::string& text) {
  std::string out = "<" + name + ">";
  xml::AppendEscapedText(out, text);
  return out + "</" + name + ">";
}
ObjectPtr Child(const ObjectPtr& n, int i) {
  return n->Get("childNodes").AsObject()->Call("Item", {Variant(i)}).AsObject();
}
int Count(const ObjectPtr& n) { return n->Get("childNodes").AsObject()->Get("length").ToInt32(); }
// A missing attribute gives "(none)", which keeps it apart from one that is present but empty.
std::string Attr(const ObjectPtr& n, const char* name) {
  auto v = n->Call("getAttribute", {Variant(name)});
  return v.IsNull() ? "(none)" : v.ToText();
}
std::string Text(const ObjectPtr& n) { return n->Get("text").ToText(); }
}  // namespace

// An empty argument leaves its element out altogether, so tests can build entries that lack a
// subject, date or MailID.
std::string Entry(const std::string& subject, const std::string& date, const std::string& mailId) {
  std::string e = "<MailMessage>" + Field("M_From", "writer@example.jp");
  if (!subject.empty()) e += Field("M_Subject", subject);
  if (!date.empty()) e += Field("M_Date", date);
  e += Field("M_body", "本文");
  e += Field("RcvTime", "2008/10/10 21:06:00");
  if (!mailId.empty()) e += Field("MailID", mailId);
  return e + "</MailMessage>";
}

// The bytes are Shift_JIS whatever the text says, so its XML declaration has to name that
// encoding, as the one in WriteDiary does.
void WriteDiaryText(const std::filesystem::path& path, const std::string& utf8Text) {
  testsupport::WriteFile(path, xml::EncodeDocument(utf8Text, "Shift_JIS"));
}

// Changes the start of a file so that only its change time tells. Returns an empty text on
// success, or the condition that did not hold, for example when the bytes reached into the part
// covered by the tail checksum.
std::string OverwriteInPlace(const std::filesystem::path& path, std::string_view bytes) {
  const std::optional<diary::FileStamp> before = diary::StampOf(path);
  // File times move in ticks of the kernel's coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Without O_TRUNC the rest of the file stays: 5 bytes over a file of 100 leave the other 95 and
  // the size as they were.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A short write counts as failure too. The descriptor is closed before the throw below, so it
  // does not leak.
  const bool written =
      fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("cannot write over " + path.string());
  const std::optional<diary::FileStamp> after = diary::StampOf(path);
  if (!before || !after) return "no stamp";
  if (before->inode != after->inode || before->size != after->size) return "another file or size";
  if (before->tailChecksum != after->tailChecksum) return "the last bytes changed";
  if (before->ctimeNs == after->ctimeNs) return "the change time did not move";
  return {};
}

// Leaves the same bytes under the same name but in a different file, because the rename puts the
// copy in place of the old one. The copy is written beside it, so the rename stays within one
// directory.
void PutCopyInPlace(const std::filesystem::path& path) {
  const std::filesystem::path copy = path.string() + ".copy";
  testsupport::WriteFile(copy, testsupport::ReadFile(path));
  std::filesystem::rename(copy, path);
}

void WriteDiary(const std::filesystem::path& path, const std::vector<std::string>& entries) {
  std::string text = "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>";
  for (const auto& e : entries) text += e;
  WriteDiaryText(path, text + "</xmldocument>");
}

Feed ReadFeed(const std::filesystem::path& path) {
  auto doc = xml::NewDocument();
  // Makes Load finish before it returns; the result and the nodes are used right after.
  doc->Put("async", Variant(false));
  if (!doc->Call("Load", {Variant(path.string())}).ToBool())
    throw std::runtime_error("the feed does not load: " +
                             doc->Get("parseError").AsObject()->Get("reason").ToText());
  Feed f;
  auto root = doc->Get("documentElement").AsObject();
  f.root = root->Get("nodeName").ToText();
  auto attrs = root->Get("attributes").AsObject();
  for (int i = 0; i < attrs->Get("length").ToInt32(); ++i) {
    auto a = attrs->Call("item", {Variant(i)}).AsObject();
    f.rootAttributes.push_back(a->Get("name").ToText() + "=" + a->Get("value").ToText());
  }
  // From here on the layout is fixed: the channel is the root's first child, and its own children
  // are read by number, so a feed with another order would fill the wrong fields.
  auto channel = Child(root, 0);
  f.about = Attr(channel, "rdf:about");
  f.title = Text(Child(channel, 0));
  f.description = Text(Child(channel, 1));
  f.link = Text(Child(channel, 2));
  f.language = Text(Child(channel, 3));
  auto seq = Child(Child(channel, 4), 0);
  for (int i = 0; i < Count(seq); ++i) f.seq.push_back(Attr(Child(seq, i), "rdf:resource"));
  // Starts at 1 because child 0 is the channel. The items are read independently of seq, so a test
  // can compare the two lists.
  for (int i = 1; i < Count(root); ++i) {
    auto item = Child(root, i);
    f.items.push_back({Attr(item, "rdf:about"), Text(Child(item, 0)), Text(Child(item, 1)),
                       Text(Child(item, 2))});
  }
  return f;
}

// The limit stays a Variant, so a test can pass it as text, as a number or as something unfit.
void CreateFeed(automation::Object& activeX, const std::filesystem::path& feed,
                const std::filesystem::path& diary, const std::string& title,
                const std::string& link, const std::string& prefix, Variant max) {
  activeX.Call("CreateRSSFile2", {Variant(feed.string()), Variant(diary.string()), Variant(title),
                                  Variant(link), Variant(prefix), std::move(max)});
}

}  // namespace diarytest
