// Diaries, which someone else may have edited: each quick path of the diary
// module against the full parse it stands in for (the newest entries, the
// append to the program's own last save), and the document layer's load and
// save, which must reach a fixed point after one round.
#include <string>
#include <vector>

#include "append_p.h"
#include "automation/error.h"
#include "checks_impl.h"
#include "diary/append.h"
#include "diary/identity.h"
#include "diary/reader.h"
#include "scan.h"
#include "scratch.h"
#include "xml/dom.h"
#include "xml/text.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace {

using automation::Variant;

std::string Describe(const diary::Entry& e) {
  auto field = [](const std::optional<std::string>& v) { return v ? Shown(*v) : "(none)"; };
  std::string out = "subject " + field(e.subject) + ", date " + field(e.date) + ", MailID " +
                    field(e.mailId) + ", failure " + field(e.failure) + ", body " + field(e.body);
  for (const auto& f : e.files) out += ", file " + Shown(f.storedName) + " " + Shown(f.originPath);
  return out;
}

// Where the quick way answers, the full parse gives the same entries; where
// the full parse fails, the quick way must have left the answer to it.
void QuickAgainstFull(std::string_view input) {
  const fs::path path = Fresh("diary.xml");
  const std::string file = path.string();
  // First a reading of an earlier form of the file, cut behind a ">" in its
  // second half and closed with its own end: the next quick reading picks
  // up from its checkpoint where the bytes before it are the same, and that
  // must never change an answer.
  const std::string checkpoint = Fresh("feed-scan").string();
  const size_t close = input.rfind("</xmldocument>");
  if (close != std::string_view::npos) {
    const size_t cut = input.find('>', close / 2);
    if (cut < close) {
      std::string before(input.substr(0, cut + 1));
      before += input.substr(close);
      WriteBytes(path, before);
      diary::ReadPlainDiary(file, "M_", 2, {.checkpoint = checkpoint});
    }
  }
  WriteBytes(path, input);
  for (const diary::ReadOptions& quickWay :
       {diary::ReadOptions{.checkpoint = checkpoint}, diary::ReadOptions{.content = false},
        diary::ReadOptions{.content = true}}) {
    const size_t keep = quickWay.content ? 3 : 1;
    std::optional<diary::NewestEntries> quick = diary::ReadPlainDiary(file, "M_", keep, quickWay);
    if (!quick) continue;
    const std::string where =
        "keeping " + std::to_string(keep) + (quickWay.content ? " with content" : "") + ": ";
    diary::NewestEntries full;
    try {
      full = diary::ReadNewestEntries(file, "M_", keep,
                                      {.content = quickWay.content, .fullParse = true});
    } catch (const automation::Error& e) {
      Fail(where + "the quick way read " + std::to_string(quick->count) +
           " entries where the full parse fails: " + e.description());
    }
    if (quick->count != full.count)
      Fail(where + "the quick way counts " + std::to_string(quick->count) +
           " entries, the full parse " + std::to_string(full.count));
    if (quick->newest.size() != full.newest.size())
      Fail(where + "the quick way keeps " + std::to_string(quick->newest.size()) +
           " entries, the full parse " + std::to_string(full.newest.size()));
    for (size_t i = 0; i < full.newest.size(); ++i)
      if (!(quick->newest[i] == full.newest[i]))
        Fail(where + "kept entry " + std::to_string(i) + " differs: quick " +
             Describe(quick->newest[i]) + "; full " + Describe(full.newest[i]));
  }
}

// Loads the input with the document layer and saves it to `saved`: false
// when the layer refuses either (not well-formed, no root, markup that the
// declared encoding lacks).
bool LoadAndSave(std::string_view input, const fs::path& saved) {
  const fs::path given = Fresh("given.xml");
  WriteBytes(given, input);
  automation::ObjectPtr doc = xml::NewDocument();
  if (!doc->Call("load", {Variant(given.string())}).ToBool()) return false;
  try {
    doc->Call("save", {Variant(saved.string())});
  } catch (const automation::Error&) {
    return false;
  }
  return true;
}

// "at byte N: A, B" around the first byte where the two texts part.
std::string Difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at > 40 ? at - 40 : 0;
  return "at byte " + std::to_string(at) + ": " + Shown(a.substr(from, 120)) + ", " +
         Shown(b.substr(from, 120));
}

// Every entry, or the error, of one way of reading.
struct Reading {
  std::vector<diary::Entry> entries;
  int64_t count = -1;
  std::optional<std::string> error;
};

template <typename Read>
Reading ReadAll(Read read) {
  Reading r;
  try {
    r.count = read(r.entries);
  } catch (const automation::Error& e) {
    r.error = std::to_string(e.code()) + " " + e.description();
  }
  return r;
}

// The stream of every entry, read the quick way where the diary is in the
// plain shape, gives the full parse's entries, number and error.
void StreamAgainstFull(std::string_view input) {
  const fs::path path = Fresh("diary.xml");
  WriteBytes(path, input);
  const std::string file = path.string();
  Reading quick = ReadAll([&](std::vector<diary::Entry>& into) {
    return diary::StreamEntries(
        file, "M_", [&](diary::Entry&& e) { into.push_back(std::move(e)); }, [&] { into.clear(); });
  });
  Reading full = ReadAll([&](std::vector<diary::Entry>& into) {
    return diary::ReadEntries(file, "M_", [&](diary::Entry&& e) { into.push_back(std::move(e)); },
                              {.fullParse = true});
  });
  if (quick.error != full.error)
    Fail("the stream fails with " + Shown(quick.error.value_or("nothing")) +
         ", the full parse with " + Shown(full.error.value_or("nothing")));
  if (quick.error) return;
  if (quick.count != full.count || quick.entries.size() != full.entries.size())
    Fail("the stream gives " + std::to_string(quick.entries.size()) + " entries (counted " +
         std::to_string(quick.count) + "), the full parse " + std::to_string(full.entries.size()) +
         " (counted " + std::to_string(full.count) + ")");
  for (size_t i = 0; i < full.entries.size(); ++i)
    if (!(quick.entries[i] == full.entries[i]))
      Fail("streamed entry " + std::to_string(i) + " differs: quick " + Describe(quick.entries[i]) +
           "; full " + Describe(full.entries[i]));
}

std::string MonthText(const std::optional<diary::YearMonth>& m) {
  return m ? std::to_string(m->year) + "/" + std::to_string(m->month) : "(none)";
}

// The display page's month view, read the quick way, gives the full parse's
// months, month and entries, or its error: for the newest month and for the
// oldest and newest months the full parse lists, and the months of each
// side are the same, so that no page links to a month it then shows empty.
void MonthViewAgainstFull(std::string_view input) {
  const fs::path path = Fresh("diary.xml");
  WriteBytes(path, input);
  const std::string file = path.string();
  auto read = [&](std::optional<diary::YearMonth> month, bool full,
                  std::optional<std::string>& error) {
    diary::MonthView view;
    try {
      view = diary::ReadMonthView(file, "M_", month, {.fullParse = full});
    } catch (const automation::Error& e) {
      error = std::to_string(e.code()) + " " + e.description();
    }
    return view;
  };
  std::optional<diary::YearMonth> months[3];
  for (size_t i = 0; i < 3; ++i) {
    std::optional<std::string> quickError, fullError;
    const diary::MonthView quick = read(months[i], false, quickError);
    const diary::MonthView full = read(months[i], true, fullError);
    const std::string where = "month " + MonthText(months[i]) + ": ";
    if (quickError != fullError)
      Fail(where + "the quick month view fails with " + Shown(quickError.value_or("nothing")) +
           ", the full parse with " + Shown(fullError.value_or("nothing")));
    if (fullError) return;
    if (quick.months != full.months) {
      std::string q, f;
      for (const auto& m : quick.months) q += " " + MonthText(m);
      for (const auto& m : full.months) f += " " + MonthText(m);
      Fail(where + "the quick month view lists the months" + q + ", the full parse" + f);
    }
    if (quick.month != full.month)
      Fail(where + "the quick month view shows " + MonthText(quick.month) + ", the full parse " +
           MonthText(full.month));
    if (quick.entries.size() != full.entries.size())
      Fail(where + "the quick month view gives " + std::to_string(quick.entries.size()) +
           " entries, the full parse " + std::to_string(full.entries.size()));
    for (size_t k = 0; k < full.entries.size(); ++k)
      if (!(quick.entries[k] == full.entries[k]))
        Fail(where + "entry " + std::to_string(k) + " differs: quick " +
             Describe(quick.entries[k]) + "; full " + Describe(full.entries[k]));
    if (i == 0 && !full.months.empty()) {
      months[1] = full.months.front();
      months[2] = full.months.back();
    }
    if (i == 0 && full.months.empty()) return;
  }
}

void ReadingQuickPaths(std::string_view input) {
  QuickAgainstFull(input);
  StreamAgainstFull(input);
  MonthViewAgainstFull(input);
}

// One entry appended to the batch's root, as the conversion makes them.
void AppendEntry(automation::Object& doc, automation::Object& root, const char* subject) {
  auto element = [&](const char* name, const char* text) {
    auto e = doc.Call("createElement", {Variant(name)}).AsObject();
    e->Call("appendChild", {doc.Call("createTextNode", {Variant(text)})});
    return e;
  };
  auto entry = doc.Call("createElement", {Variant("MailMessage")}).AsObject();
  entry->Call("appendChild", {Variant(element("M_Subject", subject))});
  entry->Call("appendChild", {Variant(element("M_Date", "2026/12/20 21:05:33"))});
  entry->Call("appendChild", {Variant(element("MailID", "77"))});
  root.Call("appendChild", {Variant(entry)});
}

// The diary after one appended entry and a save, with or without the
// record of the program's own last save of it. A copy is saved: the diary
// itself stays for the other way.
std::string Appended(const fs::path& path, const std::optional<diary::LastWrite>& last, bool* fast,
                     bool streamForeign = true, const char* subject = "追記 & <あ> ①") {
  const fs::path copy = Fresh("appended.xml");
  WriteBytes(copy, ReadBytes(path));
  automation::ObjectPtr doc = xml::NewDocument();
  doc->Put("async", Variant(false));
  diary::Batch batch(doc, copy);
  batch.Open(last, {.streamForeign = streamForeign});
  *fast = batch.fast();
  AppendEntry(*doc, *batch.Root(), subject);
  batch.Save();
  return ReadBytes(copy);
}

// A diary this program saved takes an appended entry by splicing bytes; the
// result is the bytes a whole load, the append and a save give. So does the
// program's save of that, for a second entry, and a diary read as a stream
// takes its entry as one loaded whole does.
void AppendFastAgainstWhole(std::string_view input) {
  const fs::path path = Fresh("diary.xml");
  if (!LoadAndSave(input, path)) return;
  const std::string saved = ReadBytes(path);
  const diary::LastWrite last{diary::IdentityOf(saved), diary::HighestNumberIn(saved)};
  bool fast = false, whole = true;
  std::string spliced, loaded;
  try {
    spliced = Appended(path, last, &fast);
  } catch (const automation::Error& e) {
    std::string why = e.description();
    try {
      Appended(path, std::nullopt, &whole);
    } catch (const automation::Error&) {
      return;  // neither way can append to it
    }
    Fail("the append to the program's own save fails where the whole load works: " + why);
  }
  try {
    loaded = Appended(path, std::nullopt, &whole);
  } catch (const automation::Error& e) {
    Fail("the whole load fails where the append to the program's own save works: " +
         e.description());
  }
  if (fast && spliced != loaded)
    Fail("the spliced diary differs from the loaded one " + Difference(spliced, loaded));
  // Read as a stream or loaded whole, the diary takes the entry the same way.
  auto appendedWhole = [&](const char* what) {
    try {
      return Appended(path, std::nullopt, &whole, false);
    } catch (const automation::Error& e) {
      Fail(std::string("the whole load fails where ") + what + " works: " + e.description());
    }
  };
  const std::string wholeLoad = appendedWhole("the stream");
  if (wholeLoad != loaded)
    Fail("the diary read as a stream takes the entry otherwise than loaded whole " +
         Difference(loaded, wholeLoad));
  // And the program's own save of that takes a second entry as a whole load
  // of it does. (Its entries hold only characters that code page 932 and
  // strict Shift_JIS write alike: a whole load writes the entries of earlier
  // batches in code page 932.)
  const char* plain = "追記 & <あ>";
  const std::string first = Appended(path, std::nullopt, &whole, true, plain);
  WriteBytes(path, first);
  const diary::LastWrite again{diary::IdentityOf(first), diary::HighestNumberIn(first)};
  try {
    spliced = Appended(path, again, &fast, true, plain);
  } catch (const automation::Error& e) {
    Fail("a second entry cannot be appended to the program's own save: " + e.description());
  }
  std::string second;
  try {
    second = Appended(path, std::nullopt, &whole, false, plain);
  } catch (const automation::Error& e) {
    Fail("the whole load fails where a second append works: " + e.description());
  }
  if (fast && spliced != second)
    Fail("a second entry spliced into the program's own save differs from a whole load's " +
         Difference(spliced, second));
}

// A document that loads saves; what it saves loads again and saves to the
// same bytes.
void LoadSaveLoad(std::string_view input) {
  const fs::path first = Fresh("first.xml"), second = Fresh("second.xml");
  if (!LoadAndSave(input, first)) return;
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
  if (a != b) Fail("load and save changes the file again " + Difference(a, b));
  // Written for strict Shift_JIS readers instead, as new diary entries and
  // the feed are, the document loads as the same tree.
  const std::string text = again->Get("xml").ToText();
  const std::string encoding = diary::DeclaredEncodingOf(text);
  if (!xml::IsShiftJisName(encoding)) return;
  const fs::path strict = Fresh("strict.xml");
  WriteBytes(strict, xml::EncodeDocument(text, encoding, xml::ShiftJisReaders::kStrict));
  automation::ObjectPtr read = xml::NewDocument();
  if (!read->Call("load", {Variant(strict.string())}).ToBool())
    Fail("written for strict readers, the document does not load: " +
         read->Get("parseError").AsObject()->Get("reason").ToText() + "; written " +
         Shown(ReadBytes(strict)));
  const std::string back = read->Get("xml").ToText();
  if (back != text)
    Fail("written for strict readers, the document loads as another " + Difference(text, back));
}

}  // namespace

const Check kDiary = {"diary",
                      "the quick readings of a diary (its newest entries, the stream of every "
                      "entry, the display page's month view) against the full parse",
                      ReadingQuickPaths};
const Check kDiaryAppend = {"diary_append",
                            "an append to the program's own last save, spliced as bytes, against "
                            "a whole load, the append and a save",
                            AppendFastAgainstWhole};
const Check kXml = {"xml",
                    "the document layer's load, save and load again reach a fixed point, and a "
                    "document written for strict Shift_JIS readers loads as the same tree",
                    LoadSaveLoad};

}  // namespace fuzzchecks
