#include "feed.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "automation/error.h"
#include "diary_scan.h"
#include "intake/diary_format.h"
#include "xml/dom.h"
#include "xml/errors.h"
#include "xml/text.h"

namespace quillpostdll::feed {
namespace {

using automation::Error;
namespace diary = intake::diary;

constexpr const char* kSource = "QuillpostDLL.ActiveX.CreateRSSFile2";

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool AllWhiteSpace(const xmlChar* s, int len) {
  for (int i = 0; i < len; ++i)
    if (!IsSpace(s[i])) return false;
  return true;
}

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

// Trimming takes spaces only, not tabs or line breaks.
std::string TrimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWithDeclaration(std::string_view b) {
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  if (b.size() >= 6 && b.substr(0, 5) == "<?xml" && IsSpace(static_cast<unsigned char>(b[5])))
    return true;
  if (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF") b.remove_prefix(2);
  return b.substr(0, 10) == std::string_view("<\0?\0x\0m\0l\0", 10) ||
         b.substr(0, 10) == std::string_view("\0<\0?\0x\0m\0l", 10);
}

// The diary seen through SAX callbacks. Depth is the number of open
// elements: the root's children are met at depth 1, an entry's fields at
// depth 2, a field's own children at depth 3.
class Scanner {
 public:
  Scanner(const std::string& prefix, const std::function<void(EntryFields&&)>& each, bool declared)
      : subjectName_(prefix + std::string(diary::kSubjectField)),
        dateName_(prefix + std::string(diary::kDateField)),
        each_(each),
        nextTopIndex_(declared ? 1 : 0) {}

  bool rootFound() const { return rootFound_; }
  int64_t count() const { return count_; }

  enum class Kind { Element, Comment, Pi, CData, Reference, DocType };

  void StartElement(const xmlChar* prefix, const xmlChar* local) {
    Node(Kind::Element, nullptr, 0, prefix, local);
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
            const xmlChar* local = nullptr) {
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
          Fail("the first node in its element " + fieldName_ + " is not a text and has no value");
        }
      }
    }
  }

 private:
  enum class Field { None, Subject, Date, MailId };
  enum class First { None, Text, Done };

  // Which of the three fields an element is. Most elements of an entry are
  // none of them, and most are told apart by their length alone.
  Field Classify(const xmlChar* prefix, const xmlChar* local) {
    std::string_view l(reinterpret_cast<const char*>(local ? local : BAD_CAST ""));
    std::string_view p(reinterpret_cast<const char*>(prefix ? prefix : BAD_CAST ""));
    size_t length = l.size() + (prefix ? p.size() + 1 : 0);
    if (length != subjectName_.size() && length != dateName_.size() &&
        length != diary::kMailIdField.size()) {
      // Upper-casing keeps the length of ASCII names; only others can match.
      bool ascii = true;
      for (char c : l) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      for (char c : p) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) return Field::None;
    }
    std::string name = prefix ? std::string(p) + ":" + std::string(l) : std::string(l);
    std::string upper = UpperName(name);
    Field f = upper == subjectName_          ? Field::Subject
              : upper == dateName_           ? Field::Date
              : upper == diary::kMailIdField ? Field::MailId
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

  void FinishField() {
    if (first_ == First::None) {
      Fail("its element " + fieldName_ + " holds no text");
    } else if (!entry_.failure) {
      std::string v = TrimSpaces(text_);
      switch (field_) {
        case Field::Subject:
          entry_.subject = std::move(v);
          break;
        case Field::Date:
          entry_.date = std::move(v);
          break;
        case Field::MailId:
          entry_.mailId = std::move(v);
          break;
        case Field::None:
          break;
      }
    }
    field_ = Field::None;
    text_.clear();
  }

  void Push(EntryFields e) {
    ++count_;
    each_(std::move(e));
  }

  const std::string subjectName_, dateName_;
  const std::function<void(EntryFields&&)>& each_;
  int64_t count_ = 0;
  int nextTopIndex_;
  int depth_ = 0;
  bool rootFound_ = false, inRoot_ = false, skipping_ = false;
  bool rootText_ = false, rootTextWhite_ = true, rootWhiteSpace_ = false;
  bool entryOpen_ = false;
  EntryFields entry_;
  Field field_ = Field::None;
  std::string fieldName_;
  First first_ = First::None;
  std::string text_;
  bool textWhite_ = true;
};

Scanner& S(void* ctx) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  return *static_cast<Scanner*>(c->_private);
}

void OnStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int,
             const xmlChar**, int, int, const xmlChar**) {
  S(ctx).StartElement(prefix, local);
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

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

void Replace(std::string& s, std::string_view find, std::string_view with) {
  if (s.find(find) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t start = 0, pos;
  while ((pos = s.find(find, start)) != std::string::npos) {
    out.append(s, start, pos - start);
    out.append(with);
    start = pos + find.size();
  }
  out.append(s, start);
  s.swap(out);
}

std::vector<std::string> SplitAt(const std::string& s, char sep) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;  // the empty text splits into no piece at all
  size_t start = 0, pos;
  while ((pos = s.find(sep, start)) != std::string::npos) {
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

// WriteXMLSub's rule for every element that holds a text.
void TextElement(std::string& out, const char* name, const std::string& text) {
  out += '<';
  out += name;
  out += '>';
  xml::AppendEscapedText(out, text.empty() ? std::string(diary::kNoData) : xml::MendText(text));
  out += "</";
  out += name;
  out += '>';
}

void Attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  xml::AppendEscapedAttribute(out, xml::MendText(value));
  out += '"';
}

}  // namespace

namespace {

std::atomic<bool> fullParseOnly{false};

[[noreturn]] void CannotRead(const std::string& path, int error) {
  throw Error(automation::kPermissionDenied,
              "The diary file " + path + " cannot be read: " + std::strerror(error), kSource);
}

// Where the push parser's bytes come from: gives up to `size` bytes, 0 at
// the end, -1 with errno on a read error.
using Source = std::function<ssize_t(char* into, size_t size)>;

struct Parsed {
  bool ok = false;
  int readError = 0;
  std::string reason;  // why it is not well-formed
  bool rootFound = false;
  int64_t count = 0;
};

// One SAX pass of the Scanner over the document `source` gives.
Parsed Parse(const std::string& path, const std::string& prefix,
             const std::function<void(EntryFields&&)>& each, const Source& source) {
  xml::RegisterEncodings();
  Parsed result;
  char buf[1 << 16];
  ssize_t n = source(buf, sizeof buf);
  if (n < 0) {
    result.readError = errno;
    return result;
  }
  Scanner scanner(prefix, each,
                  StartsWithDeclaration(std::string_view(buf, static_cast<size_t>(n))));

  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  xmlSAXVersion(&sax, 2);  // the loader's own handling of the prolog and entities
  sax.startElement = nullptr;
  sax.endElement = nullptr;
  sax.startElementNs = OnStart;
  sax.endElementNs = OnEnd;
  sax.characters = OnChars;
  sax.ignorableWhitespace = OnChars;
  sax.cdataBlock = OnCData;
  sax.comment = OnComment;
  sax.processingInstruction = OnPi;
  sax.reference = OnReference;
  sax.internalSubset = OnInternalSubset;

  xml::ParserMessages capture;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, path.c_str());
  if (!ctxt) throw Error(automation::kUnexpected, "out of memory", kSource);
  ctxt->_private = &scanner;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  bool ok = true;
  while (n > 0) {
    if (xmlParseChunk(ctxt, buf, static_cast<int>(n), 0) != 0) {
      ok = false;
      break;
    }
    n = source(buf, sizeof buf);
    if (n < 0) result.readError = errno;
  }
  if (ok && result.readError == 0) ok = xmlParseChunk(ctxt, nullptr, 0, 1) == 0;
  result.ok = ok && result.readError == 0 && ctxt->wellFormed;
  result.reason = !capture.first().empty() ? capture.first() : "it is not well-formed";
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  result.rootFound = scanner.rootFound();
  result.count = scanner.count();
  return result;
}

ssize_t ReadSome(int fd, char* into, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t ReadAt(int fd, char* into, size_t size, int64_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, at);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// Only the newest `keep` entries go through the Scanner, in a small document
// made of the file's own declaration and root start tag, the entries' bytes
// and the root's end tag. Nothing when the scan cannot vouch for the file,
// or when the small document does not parse as the scan said it would: its
// failure would name other lines than the file's.
std::optional<DiaryEntries> ReadPlainDiary(const std::string& path, const std::string& prefix,
                                           size_t keep) {
  File file(path);
  if (file.fd() < 0) return std::nullopt;
  std::optional<DiaryShape> shape = ScanPlainDiary(file.fd(), keep);
  if (!shape) return std::nullopt;
  DiaryEntries result;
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
  Source source = [&](char* into, size_t size) -> ssize_t {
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
    ssize_t n = ReadAt(file.fd(), into, want, at);
    if (n == 0) {  // the file is shorter than it was a moment ago
      errno = EIO;
      return -1;
    }
    if (n > 0) at += n;
    return n;
  };
  Parsed parsed = Parse(
      path, prefix, [&](EntryFields&& e) { result.newest.push_back(std::move(e)); }, source);
  if (!parsed.ok || !parsed.rootFound || parsed.count != static_cast<int64_t>(shape->newest.size()))
    return std::nullopt;
  return result;
}

void ForceFullParse(bool on) { fullParseOnly = on; }

int64_t ReadEntries(const std::string& path, const std::string& prefix,
                    const std::function<void(EntryFields&&)>& each) {
  File file(path);
  if (file.fd() < 0) CannotRead(path, errno);
  Parsed parsed = Parse(path, prefix, each,
                        [&](char* into, size_t size) { return ReadSome(file.fd(), into, size); });
  if (parsed.readError != 0) CannotRead(path, parsed.readError);
  if (!parsed.ok)
    throw Error(automation::kUnexpected,
                "The diary file " + path + " cannot be read: " + parsed.reason, kSource);
  if (!parsed.rootFound)
    throw Error(automation::kUnexpected,
                "Object required: the diary file " + path +
                    " has no root element after its XML declaration",
                kSource);
  return parsed.count;
}

DiaryEntries ReadNewestEntries(const std::string& path, const std::string& prefix, size_t keep) {
  if (keep != 0 && !fullParseOnly) {
    if (std::optional<DiaryEntries> quick = ReadPlainDiary(path, prefix, keep)) return *quick;
  }
  DiaryEntries result;
  result.count = ReadEntries(path, prefix, [&](EntryFields&& e) {
    result.newest.push_back(std::move(e));
    if (keep != 0 && result.newest.size() > keep) result.newest.pop_front();
  });
  return result;
}

int64_t FirstListed(std::optional<int32_t> n, int64_t count) {
  int64_t last = count - 1;
  if (n && *n >= 1 && *n <= last) return last - *n;
  return 0;
}

void FeedWriter::Add(const EntryFields& e) {
  if (e.failure)
    throw Error(
        automation::kUnexpected,
        "Entry " + std::to_string(index_ + 1) + " of the diary cannot be listed: " + *e.failure,
        kSource);
  if (e.subject) subject_ = *e.subject;
  if (e.date) date_ = *e.date;
  if (e.mailId) mailId_ = *e.mailId;
  auto pieces = SplitAt(date_, '/');
  if (pieces.size() < 2)
    throw Error(9,
                "Subscript out of range: entry " + std::to_string(index_ + 1) +
                    " of the diary has no date of the form year/month/day (\"" + date_ + "\")",
                kSource);
  std::string link = text_.link + "?Year=" + pieces[0] + "&Month=" + pieces[1] + "#m" + mailId_;
  items_ += "<item";
  Attribute(items_, "rdf:about", link);
  items_ += '>';
  TextElement(items_, "title", subject_);
  // The converted date stays the working value: a later entry without a
  // date of its own finds it, without "/".
  Replace(date_, "/", "-");
  Replace(date_, " ", "T");
  date_ += "+09:00";
  TextElement(items_, "dc:date", date_);
  TextElement(items_, "link", link);
  items_ += "</item>";
  seq_ += "<rdf:li";
  Attribute(seq_, "rdf:resource", link);
  seq_ += "/>";
  ++index_;
}

std::string FeedWriter::Finish() {
  std::string out = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<rdf:RDF";
  Attribute(out, "xmlns", "http://purl.org/rss/1.0/");
  Attribute(out, "xmlns:rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
  Attribute(out, "xml:lang", "ja");
  Attribute(out, "xmlns:dc", "http://purl.org/dc/elements/1.1/");
  out += "><channel";
  Attribute(out, "rdf:about", text_.link);
  out += '>';
  TextElement(out, "title", text_.title);
  TextElement(out, "description", text_.title);
  TextElement(out, "link", text_.link);
  TextElement(out, "dc:language", "ja");
  out += "<items>";
  if (seq_.empty()) {
    out += "<rdf:Seq/>";
  } else {
    out += "<rdf:Seq>";
    out += seq_;
    out += "</rdf:Seq>";
  }
  std::string().swap(seq_);
  out += "</items></channel>";
  out += items_;
  std::string().swap(items_);
  out += "</rdf:RDF>\n";
  // The three replacements the feed has always had: the wrapper the
  // document was built in, and empty default namespace declarations. Only
  // the last can still match here, inside a text.
  Replace(out, "<xmldocument>", "");
  Replace(out, "</xmldocument>", "");
  Replace(out, " xmlns=\"\"", " ");
  return out;
}

std::string BuildFeed(const FeedText& text, const std::deque<EntryFields>& listed,
                      int64_t firstIndex) {
  FeedWriter writer(text, firstIndex);
  for (const auto& e : listed) writer.Add(e);
  return writer.Finish();
}

}  // namespace quillpostdll::feed
