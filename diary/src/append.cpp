#include "diary/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "automation/error.h"
#include "diary/format.h"
#include "filesystem/fso.h"
#include "normalize.h"
#include "xml/text.h"

namespace diary {
namespace fs = std::filesystem;
using automation::Variant;

namespace {

constexpr std::string_view kRootOpen = "<xmldocument>";
constexpr std::string_view kRootClose = "</xmldocument>";
constexpr std::string_view kRootEmpty = "<xmldocument/>";
constexpr std::string_view kRootStart = "<xmldocument";

[[noreturn]] void Raise(int32_t code, const std::string& text) {
  throw automation::Error(code, text);
}

bool OnlySpaceFrom(std::string_view text, size_t pos) {
  return text.find_first_not_of(" \t\r\n", pos) == std::string_view::npos;
}

// Reads a whole file into a text whose room already takes `extra` more
// bytes, so that putting the batch's entries in never copies the old ones.
std::string ReadWithRoom(const fs::path& path, size_t extra) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    Raise(automation::kFileNotFound, "cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  ::fstat(fd, &st);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + extra);
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);  // it grew while we read
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      Raise(automation::kPermissionDenied,
            "cannot read " + path.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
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

bool HoldsMailId(std::string_view text, int32_t mailId) {
  return text.find("<MailID>" + std::to_string(mailId) + "</MailID>") != std::string_view::npos;
}

std::optional<std::string> SpliceEntries(std::string old, std::string_view rendered, size_t* kept) {
  size_t r0 = rendered.find(kRootStart);
  if (r0 == std::string_view::npos) return std::nullopt;
  std::string_view declaration = rendered.substr(0, r0);
  if (old.compare(0, declaration.size(), declaration) != 0 ||
      old.compare(declaration.size(), kRootStart.size(), kRootStart) != 0)
    return std::nullopt;

  std::string_view entries;
  if (rendered.compare(r0, kRootEmpty.size(), kRootEmpty) == 0) {
    // nothing to add
  } else if (rendered.compare(r0, kRootOpen.size(), kRootOpen) == 0) {
    size_t e = rendered.rfind(kRootClose);
    if (e == std::string_view::npos || e < r0 + kRootOpen.size()) return std::nullopt;
    entries = rendered.substr(r0 + kRootOpen.size(), e - r0 - kRootOpen.size());
  } else {
    return std::nullopt;
  }

  size_t close = old.rfind(kRootClose);
  if (close != std::string::npos && close > declaration.size() &&
      OnlySpaceFrom(old, close + kRootClose.size()) &&
      old.compare(declaration.size(), kRootOpen.size(), kRootOpen) == 0) {
    old.insert(close, entries);
    if (kept) *kept = close;
    return old;
  }
  if (old.compare(declaration.size(), kRootEmpty.size(), kRootEmpty) == 0 &&
      OnlySpaceFrom(old, declaration.size() + kRootEmpty.size())) {
    if (kept) *kept = entries.empty() ? old.size() : declaration.size();
    if (entries.empty()) return old;
    std::string content;
    content.reserve(kRootOpen.size() + entries.size() + kRootClose.size());
    content.append(kRootOpen).append(entries).append(kRootClose);
    old.replace(declaration.size(), kRootEmpty.size(), content);
    return old;
  }
  return std::nullopt;
}

Batch::Batch(automation::ObjectPtr doc, fs::path diary)
    : doc_(std::move(doc)), diary_(std::move(diary)) {}

void Batch::Open(const std::optional<LastWrite>& state, AppendOptions options) {
  const std::string path = diary_.string();
  std::error_code ec;
  if (!fs::is_regular_file(diary_, ec)) {
    doc_->Call("loadXML", {Variant(kTemplate)});
    encoding_ = EncodingOfDeclaration();
    return;
  }

  const auto size = fs::file_size(diary_, ec);
  if (state && !ec && size == state->identity.size) {
    // Room for the batch's entries: a batch rarely brings more than this,
    // and more only costs one copy.
    std::string old = ReadWithRoom(diary_, 1 << 20);
    const size_t close = old.rfind(kRootClose);
    const size_t headSize = close == std::string::npos ? old.size() : close;
    Checksum64Stream sum;
    sum.Update(std::string_view(old).substr(0, headSize));
    Checksum64Stream head = sum;
    sum.Update(std::string_view(old).substr(headSize));
    FileIdentity now{old.size(), sum.Final()};
    if (now == state->identity && AppendsTo(old)) {
      own_ = true;
      head_ = head;
      headSize_ = headSize;
      before_ = now;
      highestNumber_ = state->highestNumber;
      old_ = std::move(old);
      return;
    }
  }

  // Written by someone else: read as a stream into the form a load and a
  // save give, and appended to like our own.
  if (options.streamForeign) {
    if (std::optional<Normalized> normalized = NormalizeDiary(path)) {
      if (AppendsTo(normalized->bytes)) {
        before_ = normalized->identity;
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
    before_ = IdentityOf(old);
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
}

// Bytes the batch can append to: they begin with the declaration the
// batch's document writes and end with the root's end (or an empty root).
// The document then holds the template, for the batch's entries alone.
bool Batch::AppendsTo(const std::string& old) {
  doc_->Call("loadXML", {Variant(kTemplate)});
  const std::string bare = RenderDocument();
  const size_t r0 = bare.find(kRootStart);
  const bool sameStart = r0 != std::string::npos && old.compare(0, r0, bare, 0, r0) == 0;
  const size_t close = old.rfind(kRootClose);
  // The root's start tag must be the bare one the splice puts entries
  // behind, right after the declaration: a root with attributes, or a
  // document type between the two, is loaded whole.
  splice_ = sameStart && ((close != std::string::npos && close > r0 &&
                           old.compare(r0, kRootOpen.size(), kRootOpen) == 0 &&
                           OnlySpaceFrom(old, close + kRootClose.size())) ||
                          (old.compare(r0, kRootEmpty.size(), kRootEmpty) == 0 &&
                           OnlySpaceFrom(old, r0 + kRootEmpty.size())));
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
  if (!text.starts_with("<?xml")) return {};
  std::string_view decl = text.substr(0, text.find("?>"));
  size_t pos = decl.find("encoding=\"");
  if (pos == std::string_view::npos) return {};
  pos += 10;
  size_t close = decl.find('"', pos);
  return close == std::string_view::npos ? std::string()
                                         : std::string(decl.substr(pos, close - pos));
}

std::string Batch::RenderDocument() {
  // The document's own text in the encoding its declaration names: the
  // bytes its Save writes, without a file in between.
  std::string text = doc_->Get("xml").ToText();
  encoding_ = DeclaredEncodingOf(text);
  return xml::EncodeDocument(text, encoding_);
}

const std::string& Batch::Render() {
  if (rendered_) return *rendered_;
  size_t kept = 0;
  if (splice_) {
    auto spliced = SpliceEntries(std::move(old_), RenderDocument(), &kept);
    if (!spliced)
      Raise(automation::kUnexpected, "日記ファイル「" + diary_.string() + "」に書き足せません");
    rendered_ = std::move(*spliced);
  } else {
    rendered_ = RenderDocument();
  }
  if (splice_ && head_ && kept >= headSize_) {
    Checksum64Stream sum = *head_;
    sum.Update(std::string_view(*rendered_).substr(headSize_));
    after_ = {rendered_->size(), sum.Final()};
  } else {
    after_ = IdentityOf(*rendered_);
  }
  return *rendered_;
}

void Batch::Save() { filesystem::WriteFileAtomically(diary_, Render()); }

}  // namespace diary
