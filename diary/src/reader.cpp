#include "diary/reader.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "automation/error.h"
#include "diary/format.h"
#include "diary/month_index.h"
#include "filesystem/fso.h"
#include "reader_p.h"
#include "sax.h"
#include "scan.h"
#include "xml/dom.h"
#include "xml/errors.h"

namespace diary {
namespace {

using automation::Error;

using sax::AllWhiteSpace;

// Names are compared upper-cased, every letter and not only ASCII.
std::string UpperName(std::string_view name) {
  bool ascii = true;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  std::string out(name);
  if (ascii) {
    for (auto& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  out.clear();
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t i = 0, n = static_cast<int32_t>(name.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    c = u_toupper(c);
    char buf[4];
    int32_t k = 0;
    UBool bad = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), k, 4, c, bad);
    (void)bad;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// The diary seen through SAX callbacks. Depth is the number of open
// elements: the root's children are met at depth 1, an entry's fields at
// depth 2, a field's own children at depth 3.
class Scanner {
 public:
  Scanner(const std::string& prefix, const EachEntry& each, bool declared, bool content)
      : subjectName_(prefix + std::string(kSubjectField)),
        dateName_(prefix + std::string(kDateField)),
        bodyName_(prefix + std::string(kBodyField)),
        each_(each),
        content_(content),
        nextTopIndex_(declared ? 1 : 0) {}

  bool rootFound() const { return rootFound_; }
  int64_t count() const { return count_; }

  enum class Kind { Element, Comment, Pi, CData, Reference, DocType };

  void StartElement(const xmlChar* prefix, const xmlChar* local,
                    std::optional<std::string> origin) {
    Node(Kind::Element, nullptr, 0, prefix, local, std::move(origin));
    ++depth_;
  }

  void EndElement() {
    --depth_;
    if (skipping_ && depth_ == 0) {
      skipping_ = false;
      return;
    }
    if (!inRoot_) return;
    if (depth_ == 2 && field_ != Field::None) {
      FinishField();
    } else if (depth_ == 1 && entryOpen_) {
      entryOpen_ = false;
      Push(std::move(entry_));
      entry_ = {};
    } else if (depth_ == 0) {
      FlushRootText();
      // White space that is the root's only child is a node of its own.
      if (count_ == 0 && rootWhiteSpace_) Push({});
      inRoot_ = false;
    }
  }

  void Characters(const xmlChar* s, int len) {
    if (!inRoot_) return;
    if (depth_ == 1) {
      rootText_ = true;
      if (!AllWhiteSpace(s, len)) rootTextWhite_ = false;
    } else if (depth_ == 3 && field_ != Field::None) {
      if (first_ == First::None) {
        first_ = First::Text;
        text_.assign(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
        textWhite_ = AllWhiteSpace(s, len);
      } else if (first_ == First::Text) {
        text_.append(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
        if (textWhite_ && !AllWhiteSpace(s, len)) textWhite_ = false;
      }
    }
  }

  // Any node other than text, met where it stands.
  void Node(Kind kind, const xmlChar* value, int len, const xmlChar* prefix = nullptr,
            const xmlChar* local = nullptr, std::optional<std::string> origin = std::nullopt) {
    if (depth_ == 0) {
      int index = nextTopIndex_++;
      if (index == 1) {
        rootFound_ = true;
        if (kind == Kind::Element) {
          inRoot_ = true;
          return;
        }
      }
      if (kind == Kind::Element) skipping_ = true;
      return;
    }
    if (!inRoot_) return;
    if (depth_ == 1) {
      FlushRootText();
      if (kind == Kind::Element) {
        entryOpen_ = true;
        entry_ = {};
      } else {
        Push({});  // a comment or the like: an entry without fields
      }
    } else if (depth_ == 2 && entryOpen_ && kind == Kind::Element) {
      field_ = Classify(prefix, local);
      if (field_ == Field::None && content_ && origin) {
        field_ = Field::File;
        origin_ = std::move(*origin);
      }
      first_ = First::None;
    } else if (depth_ == 3 && field_ != Field::None) {
      if (first_ == First::Text) {
        // White space in front of another node is dropped on loading.
        if (textWhite_)
          first_ = First::None;
        else
          first_ = First::Done;
      }
      if (first_ == First::None) {
        first_ = First::Done;
        if (kind == Kind::Comment || kind == Kind::Pi || kind == Kind::CData) {
          text_.assign(reinterpret_cast<const char*>(value), static_cast<size_t>(len));
        } else {
          first_ = First::NoValue;
          if (Listed(field_))
            Fail("the first node in its element " + fieldName_ + " is not a text and has no value");
        }
      }
    }
  }

 private:
  enum class Field { None, Subject, Date, MailId, Body, File };
  enum class First { None, Text, Done, NoValue };

  // The fields whose lack of a value makes the entry one that cannot be listed.
  static bool Listed(Field f) {
    return f == Field::Subject || f == Field::Date || f == Field::MailId;
  }

  // Which field an element is. Most elements of an entry are none of them,
  // and most are told apart by their length alone.
  Field Classify(const xmlChar* prefix, const xmlChar* local) {
    std::string_view l(reinterpret_cast<const char*>(local ? local : BAD_CAST ""));
    std::string_view p(reinterpret_cast<const char*>(prefix ? prefix : BAD_CAST ""));
    size_t length = l.size() + (prefix ? p.size() + 1 : 0);
    if (length != subjectName_.size() && length != dateName_.size() &&
        length != kMailIdField.size() && !(content_ && length == bodyName_.size())) {
      // Upper-casing keeps the length of ASCII names; only others can match.
      bool ascii = true;
      for (char c : l) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      for (char c : p) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) return Field::None;
    }
    std::string name = prefix ? std::string(p) + ":" + std::string(l) : std::string(l);
    std::string upper = UpperName(name);
    Field f = upper == subjectName_            ? Field::Subject
              : upper == dateName_             ? Field::Date
              : upper == kMailIdField          ? Field::MailId
              : content_ && upper == bodyName_ ? Field::Body
                                               : Field::None;
    if (f != Field::None) fieldName_ = std::move(name);
    return f;
  }

  void FlushRootText() {
    if (!rootText_) return;
    if (rootTextWhite_)
      rootWhiteSpace_ = true;
    else
      Push({});  // text that is not white space is an entry too
    rootText_ = false;
    rootTextWhite_ = true;
  }

  void Fail(const std::string& why) {
    if (!entry_.failure) entry_.failure = why;
  }

  // A field without a value makes the entry one the feed cannot list, but
  // takes nothing from the other fields: the display page still shows the
  // entry in its month, without a subject. The later of two elements wins,
  // also when it holds nothing.
  void FinishField() {
    const bool hasValue = first_ != First::None && first_ != First::NoValue;
    if (field_ == Field::Body) {
      if (hasValue) entry_.body = std::move(text_);
    } else if (field_ == Field::File) {
      if (hasValue) entry_.files.push_back({TrimSpaces(text_), std::move(origin_)});
    } else {
      if (!hasValue) Fail("its element " + fieldName_ + " holds no text");
      std::optional<std::string>& v = field_ == Field::Subject ? entry_.subject
                                      : field_ == Field::Date  ? entry_.date
                                                               : entry_.mailId;
      v = hasValue ? std::optional<std::string>(TrimSpaces(text_)) : std::nullopt;
    }
    field_ = Field::None;
    text_.clear();
  }

  void Push(Entry e) {
    ++count_;
    each_(std::move(e));
  }

  const std::string subjectName_, dateName_, bodyName_;
  const EachEntry& each_;
  const bool content_;
  int64_t count_ = 0;
  int nextTopIndex_;
  int depth_ = 0;
  bool rootFound_ = false, inRoot_ = false, skipping_ = false;
  bool rootText_ = false, rootTextWhite_ = true, rootWhiteSpace_ = false;
  bool entryOpen_ = false;
  Entry entry_;
  Field field_ = Field::None;
  std::string fieldName_;
  std::string origin_;
  First first_ = First::None;
  std::string text_;
  bool textWhite_ = true;
};

Scanner& S(void* ctx) { return *sax::User<std::optional<Scanner>>(ctx); }

// The value of an originPath attribute without a namespace prefix, as the
// document object model would give it.
std::optional<std::string> OriginPath(void* ctx, int count, const xmlChar** attributes) {
  for (int i = 0; i < count; ++i) {
    const xmlChar** a = attributes + 5 * i;  // local name, prefix, URI, value, end
    if (a[1] || !xmlStrEqual(a[0], BAD_CAST kOriginPath.data())) continue;
    return sax::AttributeValue(ctx, a);
  }
  return std::nullopt;
}

void OnStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int,
             const xmlChar**, int count, int, const xmlChar** attributes) {
  S(ctx).StartElement(prefix, local, OriginPath(ctx, count, attributes));
}
void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { S(ctx).EndElement(); }
void OnChars(void* ctx, const xmlChar* s, int len) { S(ctx).Characters(s, len); }
void OnCData(void* ctx, const xmlChar* s, int len) { S(ctx).Node(Scanner::Kind::CData, s, len); }
void OnComment(void* ctx, const xmlChar* s) {
  S(ctx).Node(Scanner::Kind::Comment, s, static_cast<int>(xmlStrlen(s)));
}
void OnPi(void* ctx, const xmlChar*, const xmlChar* data) {
  S(ctx).Node(Scanner::Kind::Pi, data ? data : BAD_CAST "", data ? xmlStrlen(data) : 0);
}
void OnReference(void* ctx, const xmlChar*) { S(ctx).Node(Scanner::Kind::Reference, nullptr, 0); }
void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* ext, const xmlChar* sys) {
  xmlSAX2InternalSubset(ctx, name, ext, sys);  // keeps the entity declarations, as a load does
  S(ctx).Node(Scanner::Kind::DocType, nullptr, 0);
}

[[noreturn]] void CannotRead(const std::string& path, int error) {
  throw Error(automation::kPermissionDenied,
              "The diary file " + path + " cannot be read: " + std::strerror(error));
}

struct Parsed {
  bool ok = false;
  int readError = 0;
  std::string reason;  // why it is not well-formed
  bool rootFound = false;
  int64_t count = 0;
};

// One SAX pass of the Scanner over the document `source` gives.
Parsed Parse(const std::string& path, const std::string& prefix, const EachEntry& each,
             bool content, const sax::Source& source) {
  std::optional<Scanner> scanner;
  const xmlSAXHandler handler = sax::LoaderHandler(
      {OnStart, OnEnd, OnChars, OnCData, OnComment, OnPi, OnReference, OnInternalSubset});
  sax::Outcome outcome = sax::Run(path, handler, &scanner, source, [&](std::string_view first) {
    scanner.emplace(prefix, each, sax::StartsWithDeclaration(first), content);
  });
  Parsed result;
  result.ok = outcome.ok;
  result.readError = outcome.readError;
  result.reason = outcome.reason;
  if (scanner) {
    result.rootFound = scanner->rootFound();
    result.count = scanner->count();
  }
  return result;
}

}  // namespace

// Only the newest `keep` entries go through the Scanner, in a small document
// made of the file's own declaration and root start tag, the entries' bytes
// and the root's end tag. Nothing when the scan cannot vouch for the file,
// or when the small document does not parse as the scan said it would: its
// failure would name other lines than the file's.
std::optional<NewestEntries> ReadPlainDiary(const std::string& path, const std::string& prefix,
                                            size_t keep, ReadOptions options) {
  sax::File file(path);
  if (file.fd() < 0) return std::nullopt;
  std::optional<ScanCheckpoint> from, reached;
  if (!options.checkpoint.empty()) {
    // A checkpoint is a few kilobytes; anything much larger is not one.
    std::error_code ec;
    if (std::filesystem::is_regular_file(options.checkpoint, ec) &&
        std::filesystem::file_size(options.checkpoint, ec) <= (1 << 20) && !ec) {
      try {
        from = ParseCheckpoint(filesystem::ReadWholeFile(options.checkpoint), path);
      } catch (const std::exception&) {
      }
    }
    reached.emplace();
  }
  // The file as it is before it is read: a checkpoint made for this very
  // state of it vouches for its bytes unread.
  const std::optional<FileStamp> now = reached ? StampOf(file.fd()) : std::nullopt;
  std::optional<DiaryShape> shape = ScanPlainDiary(
      file.fd(), keep, 1 << 20,
      {from ? &*from : nullptr, reached ? &*reached : nullptr, now ? &*now : nullptr});
  if (!shape) return std::nullopt;
  if (reached && reached->count > 0) {
    reached->stamp = now;
    // A reading that took the checkpoint's word and found nothing new keeps
    // it as it was, with its checksum.
    const bool same = from && !reached->summed && reached->offset == from->offset &&
                      reached->count == from->count;
    if (reached != from && !same) {
      try {
        // A shortcut for the next reading that checks itself: no flush.
        filesystem::WriteFileAtomically(options.checkpoint, FormatCheckpoint(path, *reached),
                                        false);
      } catch (const std::exception&) {
      }
    }
  }
  NewestEntries result;
  result.count = shape->count;
  if (shape->newest.empty()) return result;

  // The pieces in order: [0, rootTagEnd), each entry, the end tag.
  std::vector<EntryRange> pieces;
  pieces.push_back({0, shape->rootTagEnd});
  pieces.insert(pieces.end(), shape->newest.begin(), shape->newest.end());
  const std::string endTag = "</" + shape->rootName + ">";
  size_t piece = 0;
  int64_t at = pieces[0].begin;
  bool endWritten = false;
  sax::Source source = [&](char* into, size_t size) -> ssize_t {
    while (piece < pieces.size() && at == pieces[piece].end)
      if (++piece < pieces.size()) at = pieces[piece].begin;
    if (piece == pieces.size()) {
      if (endWritten) return 0;
      endWritten = true;
      std::memcpy(into, endTag.data(), std::min(size, endTag.size()));
      return static_cast<ssize_t>(std::min(size, endTag.size()));
    }
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), pieces[piece].end - at));
    ssize_t n = sax::ReadAt(file.fd(), into, want, at);
    if (n == 0) {  // the file is shorter than it was a moment ago
      errno = EIO;
      return -1;
    }
    if (n > 0) at += n;
    return n;
  };
  Parsed parsed = Parse(
      path, prefix, [&](Entry&& e) { result.newest.push_back(std::move(e)); }, options.content,
      source);
  if (!parsed.ok || !parsed.rootFound || parsed.count != static_cast<int64_t>(shape->newest.size()))
    return std::nullopt;
  return result;
}

int64_t ReadEntries(const std::string& path, const std::string& prefix, const EachEntry& each,
                    ReadOptions options) {
  sax::File file(path);
  if (file.fd() < 0) CannotRead(path, errno);
  Parsed parsed = Parse(path, prefix, each, options.content, [&](char* into, size_t size) {
    return sax::ReadSome(file.fd(), into, size);
  });
  if (parsed.readError != 0) CannotRead(path, parsed.readError);
  if (!parsed.ok)
    throw Error(automation::kUnexpected,
                "The diary file " + path + " cannot be read: " + parsed.reason);
  if (!parsed.rootFound)
    throw Error(automation::kUnexpected, "Object required: the diary file " + path +
                                             " has no root element after its XML declaration");
  return parsed.count;
}

int64_t StreamEntries(const std::string& path, const std::string& prefix, const EachEntry& each,
                      const std::function<void()>& restart, ReadOptions options) {
  if (!options.content && !options.fullParse) {
    sax::File file(path);
    if (file.fd() >= 0) {
      const std::string subjectName = prefix + std::string(kSubjectField);
      const std::string dateName = prefix + std::string(kDateField);
      bool handed = false;
      std::optional<int64_t> count =
          ScanPlainEntries(file.fd(), [&](std::string_view bytes, bool cp932, int64_t) {
            handed = true;
            each(PlainEntryFields(bytes, cp932, subjectName, dateName));
          });
      if (count) return *count;
      if (handed) restart();
    }
  }
  return ReadEntries(path, prefix, each, options);
}

NewestEntries ReadNewestEntries(const std::string& path, const std::string& prefix, size_t keep,
                                ReadOptions options) {
  if (keep != 0 && !options.fullParse) {
    if (std::optional<NewestEntries> quick = ReadPlainDiary(path, prefix, keep, options))
      return *quick;
  }
  NewestEntries result;
  result.count = ReadEntries(
      path, prefix,
      [&](Entry&& e) {
        result.newest.push_back(std::move(e));
        if (keep != 0 && result.newest.size() > keep) result.newest.pop_front();
      },
      options);
  return result;
}

std::optional<YearMonth> MonthOf(std::string_view date) {
  auto number = [](std::string_view piece) -> std::optional<int32_t> {
    if (piece.empty() || piece.size() > 9) return std::nullopt;
    int32_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const size_t first = date.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = date.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto year = number(date.substr(0, first));
  auto month = number(date.substr(first + 1, second - first - 1));
  if (!year || !month) return std::nullopt;
  return YearMonth{*year, *month};
}

std::vector<YearMonth> ReadMonths(const std::string& path, const std::string& prefix) {
  std::set<YearMonth> months;
  ReadEntries(path, prefix, [&](Entry&& e) {
    if (!e.date) return;
    if (auto m = MonthOf(*e.date)) months.insert(*m);
  });
  return {months.begin(), months.end()};
}

int64_t ReadMonth(const std::string& path, const std::string& prefix, YearMonth month,
                  const EachEntry& each) {
  int64_t found = 0;
  ReadEntries(path, prefix,
              [&](Entry&& e) {
                if (!e.date || MonthOf(*e.date) != month) return;
                ++found;
                each(std::move(e));
              },
              {.content = true});
  return found;
}

namespace {

// What a month view keeps while it reads: the months seen with their
// entries, and the entries (or their bytes) of the month asked for, or of
// the newest month so far.
template <typename Item>
struct MonthCollector {
  std::optional<YearMonth> asked;
  std::map<YearMonth, int64_t> months;
  std::optional<YearMonth> kept;
  std::vector<Item> items;

  // Notes the month; true when an entry of it is to be kept.
  bool Wants(YearMonth m) {
    ++months[m];
    if (asked) return m == *asked;
    if (!kept || *kept < m) {
      kept = m;
      items.clear();
    }
    return m == *kept;
  }
  MonthView View() const {
    MonthView view;
    for (const auto& [m, count] : months) {
      view.months.push_back(m);
      view.counts.push_back(count);
    }
    view.month = asked ? asked : kept;
    return view;
  }
};

std::optional<YearMonth> EntryMonth(const Entry& e) {
  return e.date ? MonthOf(*e.date) : std::nullopt;
}

// The entries of one month from their bytes, `expected` of them one after
// the other, parsed in a small document of their encoding: nothing when
// they do not parse as that many entries of that month.
std::optional<std::vector<Entry>> ParseMonthEntries(const std::string& path,
                                                    const std::string& prefix, bool cp932,
                                                    std::string_view bytes, int64_t expected,
                                                    YearMonth month) {
  std::string doc = cp932 ? "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>"
                          : "<?xml version='1.0' encoding='UTF-8'?><xmldocument>";
  doc += bytes;
  doc += "</xmldocument>";
  size_t at = 0;
  bool sameMonth = true;
  std::vector<Entry> entries;
  Parsed parsed = Parse(
      path, prefix,
      [&](Entry&& e) {
        sameMonth = sameMonth && EntryMonth(e) == month;
        entries.push_back(std::move(e));
      },
      true,
      [&](char* into, size_t size) -> ssize_t {
        const size_t n = std::min(size, doc.size() - at);
        std::memcpy(into, doc.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
      });
  if (!parsed.ok || !sameMonth || parsed.count != expected) return std::nullopt;
  return entries;
}

// Every entry's date read from its bytes as the scan passes; only the bytes
// of the month's entries are kept, and parsed at the end.
std::optional<MonthView> ReadPlainMonthView(const std::string& path, const std::string& prefix,
                                            std::optional<YearMonth> month) {
  sax::File file(path);
  if (file.fd() < 0) return std::nullopt;
  // Only the date counts here: no element is named by the empty text, so no
  // subject is decoded on the way.
  const std::string noSubject;
  const std::string dateName = prefix + std::string(kDateField);
  MonthCollector<std::string> collect{month};
  bool cp932 = true;
  std::optional<int64_t> count =
      ScanPlainEntries(file.fd(), [&](std::string_view bytes, bool isCp932, int64_t) {
        cp932 = isCp932;
        const Entry fields = PlainEntryFields(bytes, isCp932, noSubject, dateName);
        if (auto m = EntryMonth(fields); m && collect.Wants(*m)) collect.items.emplace_back(bytes);
      });
  if (!count) return std::nullopt;
  MonthView view = collect.View();
  if (collect.items.empty()) return view;
  std::string bytes;
  for (const auto& item : collect.items) bytes += item;
  auto entries = ParseMonthEntries(path, prefix, cp932, bytes,
                                   static_cast<int64_t>(collect.items.size()), *view.month);
  if (!entries) return std::nullopt;
  view.entries = std::move(*entries);
  return view;
}

// The same from the month index, reading only the month's bytes: nothing
// when there is no index, it was made with another prefix or for another
// state of the file, or the bytes it names are not the month's entries.
// The stamp is taken of the open file the bytes are then read from, so
// that a save in between cannot mix two states of the diary.
std::optional<MonthView> ReadIndexedMonthView(const std::string& path, const std::string& prefix,
                                              std::optional<YearMonth> month,
                                              const std::string& indexFile) {
  std::optional<MonthIndex> index = ReadMonthIndex(indexFile);
  if (!index || index->prefix != prefix) return std::nullopt;
  sax::File file(path);
  if (file.fd() < 0) return std::nullopt;
  if (StampOf(file.fd()) != index->stamp) return std::nullopt;
  MonthView view;
  for (const auto& [m, entries] : index->months) {
    view.months.push_back(m);
    view.counts.push_back(entries.count);
  }
  view.month = month;
  if (!month && !index->months.empty()) view.month = index->months.rbegin()->first;
  if (!view.month) return view;
  const auto found = index->months.find(*view.month);
  if (found == index->months.end()) return view;
  std::string bytes;
  for (const ByteRange& r : found->second.ranges) {
    const size_t from = bytes.size();
    bytes.resize(from + static_cast<size_t>(r.end - r.begin));
    for (size_t got = 0; got < static_cast<size_t>(r.end - r.begin);) {
      const ssize_t n = sax::ReadAt(file.fd(), bytes.data() + from + got,
                                    static_cast<size_t>(r.end - r.begin) - got,
                                    r.begin + static_cast<int64_t>(got));
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
  }
  auto entries =
      ParseMonthEntries(path, prefix, index->cp932, bytes, found->second.count, *view.month);
  if (!entries) return std::nullopt;
  view.entries = std::move(*entries);
  return view;
}

}  // namespace

MonthView ReadMonthView(const std::string& path, const std::string& prefix,
                        std::optional<YearMonth> month, ReadOptions options) {
  if (!options.fullParse) {
    if (!options.monthIndex.empty()) {
      if (std::optional<MonthView> indexed =
              ReadIndexedMonthView(path, prefix, month, options.monthIndex))
        return *indexed;
    }
    if (std::optional<MonthView> quick = ReadPlainMonthView(path, prefix, month)) return *quick;
  }
  MonthCollector<Entry> collect{month};
  ReadEntries(path, prefix,
              [&](Entry&& e) {
                if (auto m = EntryMonth(e); m && collect.Wants(*m))
                  collect.items.push_back(std::move(e));
              },
              {.content = true});
  MonthView view = collect.View();
  view.entries = std::move(collect.items);
  return view;
}

std::optional<Entry> ReadMailId(const std::string& path, const std::string& prefix,
                                std::string_view mailId) {
  std::optional<Entry> found;
  ReadEntries(path, prefix,
              [&](Entry&& e) {
                if (e.mailId == mailId) found = std::move(e);
              },
              {.content = true});
  return found;
}

int32_t ReadHighestNumber(const std::string& path) {
  int64_t highest = -1;
  auto number = [](std::string_view text, bool dotAfter) -> int64_t {
    size_t i = 0;
    int64_t v = 0;
    while (i < text.size() && i < 10 && text[i] >= '0' && text[i] <= '9')
      v = v * 10 + (text[i++] - '0');
    if (i == 0 || v > INT32_MAX) return -1;
    if (dotAfter ? (i == text.size() || text[i] != '.') : i != text.size()) return -1;
    return v;
  };
  ReadEntries(path, "",
              [&](Entry&& e) {
                if (e.mailId) highest = std::max(highest, number(*e.mailId, false));
                for (const auto& f : e.files)
                  highest = std::max(highest, number(f.storedName, true));
              },
              {.content = true});
  return static_cast<int32_t>(highest);
}

}  // namespace diary
