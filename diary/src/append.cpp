#include "diary/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "append_p.h"
#include "automation/error.h"
#include "diary/format.h"
#include "filesystem/fso.h"
#include "normalize.h"
#include "sax.h"
#include "scan.h"
#include "xml/text.h"

namespace diary {
namespace fs = std::filesystem;
using automation::Variant;

namespace {

constexpr std::string_view kRootOpen = "<xmldocument>";
constexpr std::string_view kRootClose = "</xmldocument>";
constexpr std::string_view kRootEmpty = "<xmldocument/>";
constexpr std::string_view kRootStart = "<xmldocument";
constexpr std::string_view kSpace = " \t\r\n";

[[noreturn]] void Raise(int32_t code, const std::string& text) {
  throw automation::Error(code, text);
}

// Reads up to `n` bytes at `offset`; fewer only at the file's end.
size_t ReadAt(int fd, char* to, size_t n, uint64_t offset, const fs::path& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      Raise(automation::kPermissionDenied,
            "cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Hands the bytes from `from` to `to` to `each` in pieces the size of
// `buffer`, read into it. Gives how many there were: fewer when the file ends
// before `to`.
template <typename Each>
uint64_t ReadPieces(int fd, uint64_t from, uint64_t to, std::string& buffer, const fs::path& path,
                    Each&& each) {
  uint64_t at = from;
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
    const size_t got = ReadAt(fd, buffer.data(), want, at, path);
    if (got == 0) break;
    each(std::string_view(buffer.data(), got), at);
    at += got;
  }
  return at - from;
}

// Where a file's content ends: its size less the white space at its end,
// found by reading backwards from the end.
uint64_t ContentEndOf(int fd, uint64_t size, const fs::path& path) {
  char piece[4096];
  for (uint64_t end = size; end > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(end, sizeof piece));
    if (ReadAt(fd, piece, n, end - n, path) != n) return end;  // it shrank: not ours
    const size_t last = std::string_view(piece, n).find_last_not_of(kSpace);
    if (last != std::string_view::npos) return end - n + last + 1;
    end -= n;
  }
  return 0;
}

size_t ContentEndOf(std::string_view text) {
  const size_t last = text.find_last_not_of(kSpace);
  return last == std::string_view::npos ? 0 : last + 1;
}

// Where a batch's entries go into a diary that begins with `start` (at
// least the declaration and the root's start tag) and whose content ends
// at `contentEnd`: before the root's end tag, or in place of the empty
// root. The root must be the bare one, right after the declaration, with
// nothing but white space after it.
struct EntryPoint {
  uint64_t at;
  bool emptyRoot;
};
std::optional<EntryPoint> EntryPointOf(std::string_view start, std::string_view declaration,
                                       uint64_t contentEnd) {
  if (!start.starts_with(declaration)) return std::nullopt;
  const uint64_t d = declaration.size();
  const std::string_view root = start.substr(d);
  if (root.starts_with(kRootEmpty)) {
    if (contentEnd != d + kRootEmpty.size()) return std::nullopt;
    return EntryPoint{d, true};
  }
  if (root.starts_with(kRootOpen) && contentEnd >= d + kRootOpen.size() + kRootClose.size())
    return EntryPoint{contentEnd - kRootClose.size(), false};
  return std::nullopt;
}

// True when `tail`, the bytes of the diary from the entry point to its
// end, is what the entry point needs there.
bool Fits(const EntryPoint& point, std::string_view tail) {
  return tail.starts_with(point.emptyRoot ? kRootEmpty : kRootClose);
}

// The same for a diary of which only the start and the tail from `at` on
// are at hand: true when `at` is the place for the entries.
bool TakesEntriesAt(std::string_view start, std::string_view declaration, uint64_t at,
                    std::string_view tail) {
  const auto point = EntryPointOf(start, declaration, at + ContentEndOf(tail));
  return point && point->at == at && Fits(*point, tail);
}

// The place for the entries in a whole diary text.
std::optional<size_t> EntryPointIn(std::string_view old, std::string_view declaration) {
  const auto point = EntryPointOf(old, declaration, ContentEndOf(old));
  if (!point || !Fits(*point, old.substr(point->at))) return std::nullopt;
  return point->at;
}

// What takes the place of the diary's tail (the root's end tag or the
// empty root, and the white space after it) with the entries put in.
std::string NewTail(std::string_view tail, std::string_view entries) {
  std::string out;
  if (tail.starts_with(kRootClose)) {
    out.reserve(entries.size() + tail.size());
    out.append(entries).append(tail);
  } else if (entries.empty()) {
    out = tail;
  } else {
    // An empty root is written self-closed; with entries it gets an end tag.
    out.reserve(kRootOpen.size() + entries.size() + tail.size());
    out.append(kRootOpen).append(entries).append(kRootClose).append(tail.substr(kRootEmpty.size()));
  }
  return out;
}

// The root content of a saved document whose root is "xmldocument", and
// its declaration (what comes before the root); nullopt when it is not of
// that form.
std::optional<std::string_view> EntriesOf(std::string_view rendered,
                                          std::string_view* declaration) {
  const size_t r0 = rendered.find(kRootStart);
  if (r0 == std::string_view::npos) return std::nullopt;
  *declaration = rendered.substr(0, r0);
  if (rendered.compare(r0, kRootEmpty.size(), kRootEmpty) == 0) return std::string_view();
  if (rendered.compare(r0, kRootOpen.size(), kRootOpen) != 0) return std::nullopt;
  const size_t e = rendered.rfind(kRootClose);
  if (e == std::string_view::npos || e < r0 + kRootOpen.size()) return std::nullopt;
  return rendered.substr(r0 + kRootOpen.size(), e - r0 - kRootOpen.size());
}

[[noreturn]] void ChangedMeanwhile(const fs::path& diary) {
  Raise(automation::kUnexpected, "日記ファイル「" + diary.string() +
                                     "」は読み込んだ後にほかから書き換えられたため、"
                                     "上書きしませんでした");
}

// Puts the written file in place and takes its stamp after the rename.
std::optional<FileStamp> CommitAndStamp(filesystem::AtomicFileWriter& out) {
  const int fd = out.Duplicate();
  try {
    out.Commit();
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::optional<FileStamp> stamp = StampOf(fd);
  ::close(fd);
  return stamp;
}

std::optional<int32_t> DigitsAt(std::string_view text, size_t pos, size_t* end) {
  int64_t v = 0;
  size_t i = pos;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - pos < 11) {
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  if (i == pos || v > INT32_MAX) return std::nullopt;
  *end = i;
  return static_cast<int32_t>(v);
}

}  // namespace

int32_t HighestNumberIn(std::string_view text) {
  int32_t highest = -1;
  constexpr std::string_view kId = "<MailID>";
  for (size_t p = text.find(kId); p != std::string_view::npos; p = text.find(kId, p + 1)) {
    size_t end;
    if (auto n = DigitsAt(text, p + kId.size(), &end); n && text.substr(end, 2) == "</")
      highest = std::max(highest, *n);
  }
  constexpr std::string_view kOrigin = " originPath=\"";
  for (size_t p = text.find(kOrigin); p != std::string_view::npos; p = text.find(kOrigin, p + 1)) {
    size_t close = text.find("\">", p + kOrigin.size());
    if (close == std::string_view::npos) break;
    size_t end;
    if (auto n = DigitsAt(text, close + 2, &end); n && end < text.size() && text[end] == '.')
      highest = std::max(highest, *n);
  }
  return highest;
}

FileIdentity EndIdentityOf(std::string_view bytes) {
  const size_t end = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kStampTail));
  return {bytes.size(), Checksum64(bytes.substr(bytes.size() - end))};
}

bool HoldsMailId(std::string_view text, int32_t mailId) {
  return text.find("<MailID>" + std::to_string(mailId) + "</MailID>") != std::string_view::npos;
}

std::optional<std::string> SpliceEntries(std::string old, std::string_view rendered) {
  std::string_view declaration;
  const auto entries = EntriesOf(rendered, &declaration);
  if (!entries) return std::nullopt;
  auto at = EntryPointIn(old, declaration);
  if (!at) return std::nullopt;
  // White space that is the root's whole content stands beside the first
  // entry once there is one, where a load drops it: it goes, as it would
  // on a whole load, the appends and a save.
  const size_t content = declaration.size() + kRootOpen.size();
  if (!entries->empty() && *at > content &&
      old.compare(declaration.size(), kRootOpen.size(), kRootOpen) == 0 &&
      old.find_first_not_of(kSpace, content) >= *at) {
    old.erase(content, *at - content);
    at = content;
  }
  const std::string tail = NewTail(std::string_view(old).substr(*at), *entries);
  old.replace(*at, std::string::npos, tail);
  return old;
}

Batch::Batch(automation::ObjectPtr doc, fs::path diary)
    : doc_(std::move(doc)), diary_(std::move(diary)) {}

Batch::~Batch() {
  if (fd_ >= 0) ::close(fd_);
}

void Batch::Open(const std::optional<LastWrite>& state, AppendOptions options) {
  const std::string path = diary_.string();
  chunkSize_ = std::max<size_t>(options.chunkSize, 1);
  checkpoint_ = options.checkpoint;
  std::error_code ec;
  if (!fs::is_regular_file(diary_, ec)) {
    doc_->Call("loadXML", {Variant(kTemplate)});
    encoding_ = EncodingOfDeclaration();
    return;
  }

  if (state && OpenOwn(*state)) return;
  // The stamp before the bytes are read: the save must find the file so.
  opened_ = StampOf(diary_);
  unsettled_ = !opened_ || !Settled(*opened_);
  if (opened_) before_ = EndIdentityOf(*opened_);

  // Written by someone else: read as a stream into the form a load and a
  // save give, and appended to like our own.
  if (options.streamForeign) {
    if (std::optional<Normalized> normalized = NormalizeDiary(path)) {
      if (AppendsTo(normalized->bytes)) {
        whole_ = normalized->identity;
        if (!before_) before_ = normalized->identity;
        highestNumber_ = HighestNumberIn(normalized->bytes);
        old_ = std::move(normalized->bytes);
        return;
      }
    }
  }

  // Loaded whole: read once for its identity and numbers, then parsed.
  splice_ = false;
  {
    std::string old = filesystem::ReadWholeFile(diary_);
    whole_ = IdentityOf(old);
    if (!before_) before_ = EndIdentityOf(old);
    highestNumber_ = HighestNumberIn(old);
  }
  Variant loaded = doc_->Call("Load", {Variant(path)});
  Variant root = doc_->Get("documentElement");
  if ((loaded.type() == Variant::Type::Bool && !loaded.ToBool()) || !root.IsObject()) {
    std::string why;
    try {
      why = doc_->Get("parseError").AsObject()->Get("reason").ToText();
    } catch (const std::exception&) {
    }
    Raise(automation::kUnexpected,
          "日記ファイル「" + path + "」を読み込めません" + (why.empty() ? "" : ": " + why));
  }
  encoding_ = EncodingOfDeclaration();
  loadedChildren_ = Root()->Get("childNodes").AsObject()->Get("length").ToInt32();
}

// The program's own last save is appended to as bytes. Its place for the
// entries is found from its first and last bytes. Its stamp says it is the
// file saved last; a record without one (or a stamp too young to vouch for
// the file) has it read once, checked against the record's checksum or,
// at the save, against itself. False, with nothing kept, when it is not
// that file or not of that form.
bool Batch::OpenOwn(const LastWrite& state) {
  const int fd = ::open(diary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    Raise(automation::kFileNotFound,
          "cannot open " + diary_.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  const std::optional<FileStamp> now = StampOf(fd);
  if (!now || (state.stamp ? *now != *state.stamp : now->size != state.identity.size)) return false;
  const uint64_t size = now->size;

  const std::string declaration = TemplateDeclaration();
  std::string start(std::min<uint64_t>(size, declaration.size() + kRootEmpty.size()), '\0');
  start.resize(ReadAt(fd, start.data(), start.size(), 0, diary_));
  const auto point = EntryPointOf(start, declaration, ContentEndOf(fd, size, diary_));
  if (!point) return false;
  // The program writes its entries right behind the root's start tag. White
  // space there is the root's whole content, which goes when entries come:
  // the splice of the whole text takes care of it.
  const size_t content = declaration.size() + kRootOpen.size();
  if (!point->emptyRoot && start.size() > content &&
      kSpace.find(start[content]) != std::string_view::npos)
    return false;

  const bool unsettled = !Settled(*now);
  Checksum64Stream head;
  std::string tail;
  if (state.stamp && !unsettled) {
    tail.resize(static_cast<size_t>(size - point->at) + 1);
    tail.resize(ReadAt(fd, tail.data(), tail.size(), point->at, diary_));
    if (tail.size() != size - point->at) return false;  // it changed while it was read
  } else {
    std::string buffer(chunkSize_, '\0');
    Checksum64Stream sum;
    std::string startRead;
    auto each = [&](std::string_view piece, uint64_t at) {
      if (startRead.size() < start.size())
        startRead.append(piece.substr(0, start.size() - startRead.size()));
      if (at + piece.size() <= point->at) {
        sum.Update(piece);
        return;
      }
      const size_t before = at < point->at ? static_cast<size_t>(point->at - at) : 0;
      sum.Update(piece.substr(0, before));
      if (at <= point->at) head = sum;
      sum.Update(piece.substr(before));
      tail.append(piece.substr(before));
    };
    if (ReadPieces(fd, 0, size, buffer, diary_, each) != size ||
        ReadAt(fd, buffer.data(), 1, size, diary_) != 0 || startRead != start)
      return false;  // it changed while it was read
    if (!state.stamp && FileIdentity{size, sum.Final()} != state.identity) return false;
  }
  if (!TakesEntriesAt(start, declaration, point->at, tail)) return false;

  own_ = splice_ = true;
  fd_ = std::exchange(closer.fd, -1);
  declaration_ = declaration;
  opened_ = now;
  unsettled_ = unsettled;
  head_ = head;
  headSize_ = point->at;
  tail_ = std::move(tail);
  before_ = EndIdentityOf(*now);
  highestNumber_ = state.highestNumber;
  return true;
}

// The template's declaration as the batch's document writes it; the
// document then holds the template, for the batch's entries alone.
std::string Batch::TemplateDeclaration() {
  doc_->Call("loadXML", {Variant(kTemplate)});
  std::string bare = RenderDocument();
  const size_t r0 = bare.find(kRootStart);
  bare.resize(r0 == std::string::npos ? 0 : r0);
  return bare;
}

// Bytes the batch can append to: they begin with the declaration the
// batch's document writes and end with the root's end (or an empty root).
// The root's start tag must be the bare one the splice puts entries behind,
// right after the declaration: a root with attributes, or a document type
// between the two, is loaded whole.
bool Batch::AppendsTo(std::string_view old) {
  splice_ = EntryPointIn(old, TemplateDeclaration()).has_value();
  return splice_;
}
std::string Batch::EncodingOfDeclaration() {
  // The declaration is the document's first child when there is one.
  try {
    auto first = doc_->Get("childNodes").AsObject()->Call("item", {Variant(0)});
    if (first.IsObject() && first.AsObject()->Get("nodeName").ToText() == "xml")
      return DeclaredEncodingOf("<?xml " + first.AsObject()->Get("text").ToText() + "?>");
  } catch (const automation::Error&) {
  }
  return {};
}

automation::ObjectPtr Batch::Root() { return doc_->Get("documentElement").AsObject(); }

std::string DeclaredEncodingOf(std::string_view text) {
  // "<?xml" and white space: a processing instruction whose target only
  // begins with "xml" (<?xml-stylesheet ...?>) declares nothing, whatever
  // "encoding=" it holds.
  if (!text.starts_with("<?xml") || text.size() < 6 ||
      !sax::IsSpace(static_cast<unsigned char>(text[5])))
    return {};
  std::string_view decl = text.substr(0, text.find("?>"));
  size_t pos = decl.find("encoding=\"");
  if (pos == std::string_view::npos) return {};
  pos += 10;
  size_t close = decl.find('"', pos);
  return close == std::string_view::npos ? std::string()
                                         : std::string(decl.substr(pos, close - pos));
}

// What is rendered here is new: the batch's entries (and the template
// around them, which is ASCII). In Shift_JIS they are written for strict
// readers, as the feed is: a character that JIS X 0208 lacks (①, 髙) goes
// as a character reference, so that the diary stays a file that every
// Shift_JIS reader reads. The old entries keep their bytes.
std::string Batch::RenderDocument() {
  std::string text = doc_->Get("xml").ToText();
  encoding_ = DeclaredEncodingOf(text);
  return xml::EncodeDocument(text, encoding_, xml::ShiftJisReaders::kStrict);
}

// A load keeps white space that is an element's whole content as a text
// node. Once the batch has appended entries to the root, that text stands
// beside them, and the next load would drop it: it is dropped now, so that
// the file is the one a load gives back and every way of appending writes
// the same bytes.
void Batch::DropLoneWhiteSpace(automation::Object& root) {
  if (loadedChildren_ != 1) return;
  automation::ObjectPtr first = root.Get("firstChild").AsObject();
  if (!first || first->Get("nodeType").ToInt32() != 3) return;
  const std::string text = first->Get("nodeValue").ToText();
  if (text.find_first_not_of(kSpace) != std::string::npos) return;
  root.Call("removeChild", {Variant(first)});
  loadedChildren_ = 0;
}

// The whole loaded diary with the batch's entries: the old nodes in the
// bytes a save of the loaded document gives, the entries appended to the
// root since the load as RenderDocument writes them.
std::string Batch::RenderLoaded() {
  automation::ObjectPtr root = Root();
  automation::ObjectPtr children = root->Get("childNodes").AsObject();
  if (children->Get("length").ToInt32() > loadedChildren_) DropLoneWhiteSpace(*root);
  const int32_t count = children->Get("length").ToInt32();
  const std::string text = doc_->Get("xml").ToText();
  encoding_ = DeclaredEncodingOf(text);
  const auto whole = [&] { return xml::EncodeDocument(text, encoding_); };
  if (count <= loadedChildren_) return whole();
  std::string fresh;
  for (int32_t i = loadedChildren_; i < count; ++i)
    fresh += children->Call("item", {Variant(i)}).AsObject()->Get("xml").ToText();
  // The document's text is its top-level nodes, each on a line of its own:
  // the root's end tag stands before the lines of the nodes behind it.
  automation::ObjectPtr top = doc_->Get("childNodes").AsObject();
  size_t behind = 0;
  for (int32_t i = top->Get("length").ToInt32() - 1; i >= 0; --i) {
    automation::ObjectPtr node = top->Call("item", {Variant(i)}).AsObject();
    if (node->Get("nodeType").ToInt32() == 1) break;
    behind += node->Get("xml").ToText().size() + 1;
  }
  const std::string close = "</" + root->Get("nodeName").ToText() + ">";
  if (text.size() < behind + 1 + close.size() + fresh.size()) return whole();
  const size_t closeAt = text.size() - behind - 1 - close.size();
  const size_t freshAt = closeAt - fresh.size();
  if (text.compare(closeAt, close.size(), close) != 0 ||
      text.compare(freshAt, fresh.size(), fresh) != 0)
    return whole();  // not where it must be: the one encoding for all
  const std::string_view t(text);
  return xml::EncodeDocument(t.substr(0, freshAt), encoding_) +
         xml::EncodeDocument(fresh, encoding_, xml::ShiftJisReaders::kStrict) +
         xml::EncodeDocument(t.substr(closeAt), encoding_);
}

void Batch::Render() {
  if (rendered_) return;
  const std::string rendered = own_ || splice_ ? RenderDocument() : RenderLoaded();
  if (own_) {
    // Only the tail changes: the new checksum goes on from the old head's.
    std::string_view declaration;
    const auto entries = EntriesOf(rendered, &declaration);
    if (!entries || declaration != declaration_)
      Raise(automation::kUnexpected, "日記ファイル「" + diary_.string() + "」に書き足せません");
    newTail_ = NewTail(tail_, *entries);
    // An empty root gets its start tag in front of the entries.
    appendedIn_ = tail_.starts_with(kRootClose) || entries->empty() ? 0 : kRootOpen.size();
    appendedSize_ = entries->size();
    // The new file's end: the new tail, behind the last of the old head.
    const uint64_t size = headSize_ + newTail_.size();
    const size_t end = static_cast<size_t>(std::min<uint64_t>(size, kStampTail));
    if (newTail_.size() >= end) {
      after_ = {size, Checksum64(std::string_view(newTail_).substr(newTail_.size() - end))};
    } else {
      std::string last(end - newTail_.size(), '\0');
      if (ReadAt(fd_, last.data(), last.size(), headSize_ - last.size(), diary_) != last.size())
        ChangedMeanwhile(diary_);
      last += newTail_;
      after_ = {size, Checksum64(last)};
    }
  } else if (splice_) {
    auto spliced = SpliceEntries(std::move(old_), rendered);
    if (!spliced)
      Raise(automation::kUnexpected, "日記ファイル「" + diary_.string() + "」に書き足せません");
    renderedText_ = std::move(*spliced);
    after_ = EndIdentityOf(renderedText_);
  } else {
    renderedText_ = rendered;
    after_ = EndIdentityOf(renderedText_);
  }
  rendered_ = true;
}

std::optional<Batch::AppendedPart> Batch::Appended() const {
  if (!rendered_ || !own_) return std::nullopt;
  return AppendedPart{headSize_ + appendedIn_,
                      std::string_view(newTail_).substr(appendedIn_, appendedSize_)};
}

const std::string& Batch::RenderedText() const {
  if (!rendered_ || own_)
    throw std::logic_error("the rendered diary is held only off the fast path, after Render");
  return renderedText_;
}

void Batch::Save() {
  Render();
  if (own_) {
    SaveOwn();
  } else {
    ExpectUnchangedSinceOpen();
    filesystem::AtomicFileWriter out(diary_);
    out.Write(renderedText_);
    saved_ = CommitAndStamp(out);
  }
}

// The new text was made from the file as it was read at the start; another
// writer's change since then would be lost under it.
void Batch::ExpectUnchangedSinceOpen() {
  std::error_code ec;
  if (!before_) {
    if (fs::exists(fs::symlink_status(diary_, ec))) ChangedMeanwhile(diary_);
    return;
  }
  const int fd = ::open(diary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ChangedMeanwhile(diary_);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::optional<FileStamp> now = StampOf(fd);
  if (!opened_ || !now || *now != *opened_) ChangedMeanwhile(diary_);
  if (!unsettled_) return;
  std::string buffer(chunkSize_, '\0');
  Checksum64Stream sum;
  const uint64_t read = ReadPieces(fd, 0, now->size, buffer, diary_,
                                   [&](std::string_view piece, uint64_t) { sum.Update(piece); });
  if (!whole_ || FileIdentity{read, sum.Final()} != *whole_) ChangedMeanwhile(diary_);
}

// Has the kernel copy the old bytes before the entry point from the file
// opened at the start, then writes the new tail. The file must still be
// the one opened, unchanged: an edit, a replacement or a cut by another
// writer meanwhile would be lost under the copy, so nothing is written
// then. Its stamp tells, as a write during the copy moves its times; one
// too young for that has its head read through here and checked against
// the checksum taken at the start.
void Batch::SaveOwn() {
  auto changed = [&]() { ChangedMeanwhile(diary_); };
  filesystem::AtomicFileWriter out(diary_);
  if (unsettled_) {
    std::string buffer(chunkSize_, '\0');
    Checksum64Stream sum;
    const uint64_t copied =
        ReadPieces(fd_, 0, headSize_, buffer, diary_, [&](std::string_view piece, uint64_t) {
          sum.Update(piece);
          out.Write(piece);
        });
    if (copied != headSize_ || sum.Final() != head_.Final()) changed();
    // The rest must still be the tail, and the file end there.
    std::string rest(tail_.size() + 1, '\0');
    rest.resize(ReadAt(fd_, rest.data(), rest.size(), headSize_, diary_));
    if (rest != tail_) changed();
  } else {
    out.CopyFrom(fd_, 0, headSize_);
  }
  out.Write(newTail_);
  const std::optional<FileStamp> now = StampOf(fd_);
  struct stat named {};
  if (!now || *now != *opened_ || ::stat(diary_.c_str(), &named) != 0 ||
      now->device != static_cast<uint64_t>(named.st_dev) ||
      now->inode != static_cast<uint64_t>(named.st_ino))
    changed();
  saved_ = CommitAndStamp(out);
  // The old file is gone from the folder; this was its last reference.
  filesystem::CloseInBackground(std::exchange(fd_, -1));
  CarryCheckpoint();
}

// The feed's checkpoint made for the file as it was opened vouches for its
// bytes up to its offset; the new file holds the same bytes up to the entry
// point, so the checkpoint names the new file from now on. Only a shortcut:
// whatever goes wrong leaves it, and the feed checks the bytes itself.
void Batch::CarryCheckpoint() {
  if (checkpoint_.empty() || !saved_ || !opened_) return;
  try {
    std::error_code ec;
    if (!fs::is_regular_file(checkpoint_, ec) || fs::file_size(checkpoint_, ec) > (1 << 20) || ec)
      return;
    std::optional<ScanCheckpoint> carried =
        ParseCheckpoint(filesystem::ReadWholeFile(checkpoint_), diary_.string());
    if (!carried || carried->stamp != opened_ || carried->offset > static_cast<int64_t>(headSize_))
      return;
    carried->stamp = saved_;
    filesystem::WriteFileAtomically(checkpoint_, FormatCheckpoint(diary_.string(), *carried),
                                    false);
  } catch (const std::exception&) {
  }
}

}  // namespace diary
