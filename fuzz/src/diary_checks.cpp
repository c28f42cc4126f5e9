// Diaries that someone else may have edited: the quick reading of the
// newest entries against the full parse, and the document layer's load and
// save, which must reach a fixed point after one round.
#include <string>

#include "automation/error.h"
#include "checks_impl.h"
#include "feed.h"
#include "scratch.h"
#include "xml/dom.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace feed = quillpostdll::feed;
namespace {

using automation::Variant;

std::string Describe(const feed::EntryFields& e) {
  auto field = [](const std::optional<std::string>& v) { return v ? Shown(*v) : "(none)"; };
  return "subject " + field(e.subject) + ", date " + field(e.date) + ", MailID " + field(e.mailId) +
         ", failure " + field(e.failure);
}

struct FullParseOnly {
  FullParseOnly() { feed::ForceFullParse(true); }
  ~FullParseOnly() { feed::ForceFullParse(false); }
};

// Where the quick way answers, the full parse gives the same entries; where
// the full parse fails, the quick way must have left the answer to it.
void QuickAgainstFull(std::string_view input) {
  const fs::path diary = Fresh("diary.xml");
  WriteBytes(diary, input);
  for (size_t keep : {size_t{1}, size_t{3}}) {
    std::optional<feed::DiaryEntries> quick = feed::ReadPlainDiary(diary.string(), "M_", keep);
    if (!quick) continue;
    feed::DiaryEntries full;
    try {
      FullParseOnly only;
      full = feed::ReadNewestEntries(diary.string(), "M_", keep);
    } catch (const automation::Error& e) {
      Fail("the quick way read " + std::to_string(quick->count) +
           " entries where the full parse fails: " + e.description());
    }
    const std::string where = "keeping " + std::to_string(keep) + ": ";
    if (quick->count != full.count)
      Fail(where + "the quick way counts " + std::to_string(quick->count) +
           " entries, the full parse " + std::to_string(full.count));
    if (quick->newest.size() != full.newest.size())
      Fail(where + "the quick way keeps " + std::to_string(quick->newest.size()) +
           " entries, the full parse " + std::to_string(full.newest.size()));
    for (size_t i = 0; i < full.newest.size(); ++i) {
      const auto &q = quick->newest[i], &f = full.newest[i];
      if (q.subject != f.subject || q.date != f.date || q.mailId != f.mailId ||
          q.failure != f.failure)
        Fail(where + "kept entry " + std::to_string(i) + " differs: quick " + Describe(q) +
             "; full " + Describe(f));
    }
  }
}

// A document that loads saves; what it saves loads again and saves to the
// same bytes.
void LoadSaveLoad(std::string_view input) {
  const fs::path given = Fresh("given.xml"), first = Fresh("first.xml"),
                 second = Fresh("second.xml");
  WriteBytes(given, input);
  automation::ObjectPtr doc = xml::NewDocument();
  if (!doc->Call("load", {Variant(given.string())}).ToBool()) return;
  try {
    doc->Call("save", {Variant(first.string())});
  } catch (const automation::Error&) {
    return;  // a document the layer refuses to write (no root, markup its encoding lacks)
  }
  automation::ObjectPtr again = xml::NewDocument();
  if (!again->Call("load", {Variant(first.string())}).ToBool())
    Fail("the saved file does not load: " +
         again->Get("parseError").AsObject()->Get("reason").ToText() + "; saved " +
         Shown(ReadBytes(first)));
  try {
    again->Call("save", {Variant(second.string())});
  } catch (const automation::Error& e) {
    Fail("the saved file loads but cannot be saved again: " + e.description());
  }
  const std::string a = ReadBytes(first), b = ReadBytes(second);
  if (a != b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    size_t from = at > 40 ? at - 40 : 0;
    Fail("load and save changes the file again at byte " + std::to_string(at) + ": first " +
         Shown(a.substr(from, 120)) + ", second " + Shown(b.substr(from, 120)));
  }
}

}  // namespace

const Check kDiary = {"diary",
                      "the quick reading of a diary's newest entries against the full parse",
                      QuickAgainstFull};
const Check kXml = {"xml", "the document layer's load, save and load again reach a fixed point",
                    LoadSaveLoad};

}  // namespace fuzzchecks
