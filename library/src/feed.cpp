#include "feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/error.h"
#include "diary/format.h"
#include "quillpostdll/errors.h"
#include "xml/text.h"

namespace quillpostdll::feed {
namespace {

using automation::Error;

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

// WriteXMLSub's rule for every element that holds a text. Texts are
// mended before they get here: those of the call once, those of the diary
// by its reader, which gives only characters XML allows. The feed has
// always had empty default namespace declarations taken out; the text is
// built without such declarations (and without the wrapper the document
// was once built in), so only a text can hold one.
void TextElement(std::string& out, const char* name, const std::string& text) {
  out += '<';
  out += name;
  out += '>';
  const size_t start = out.size();
  xml::AppendEscapedText(out, text.empty() ? diary::kNoData : std::string_view(text));
  if (out.find(" xmlns=\"\"", start) != std::string::npos) {
    std::string piece = out.substr(start);
    Replace(piece, " xmlns=\"\"", " ");
    out.resize(start);
    out += piece;
  }
  out += "</";
  out += name;
  out += '>';
}

void Attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  xml::AppendEscapedAttribute(out, value);
  out += '"';
}

// Feed readers read strict Shift_JIS; what it lacks goes as character
// references.
std::string Encoded(const std::string& utf8) {
  return xml::EncodeDocument(utf8, diary::kEncoding, xml::ShiftJisReaders::kStrict);
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw Error(errors::kFeedUnwritable,
                  "cannot write the feed " + path + ": " + std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// How much text waits in memory before it goes out.
constexpr size_t kChunk = 256 << 10;

}  // namespace

int64_t FirstListed(std::optional<int32_t> n, int64_t count) {
  int64_t last = count - 1;
  if (n && *n >= 1 && *n <= last) return last - *n;
  return 0;
}

FeedWriter::FeedWriter(std::string path, FeedText text, int64_t firstIndex)
    : path_(std::move(path)),
      text_{xml::MendText(text.title), xml::MendText(text.link)},
      firstIndex_(firstIndex),
      index_(firstIndex) {}

FeedWriter::~FeedWriter() {
  if (side_ >= 0) ::close(side_);
}

void FeedWriter::Add(const diary::Entry& e) {
  if (e.failure)
    throw Error(errors::kDiaryMalformed, "Entry " + std::to_string(index_ + 1) +
                                             " of the diary cannot be listed: " + *e.failure);
  if (e.subject) subject_ = *e.subject;
  if (e.date) date_ = *e.date;
  if (e.mailId) mailId_ = *e.mailId;
  // The year and the month: the first two pieces between "/" signs.
  const size_t first = date_.find('/');
  if (first == std::string::npos)
    throw Error(errors::kSubscriptOutOfRange,
                "Subscript out of range: entry " + std::to_string(index_ + 1) +
                    " of the diary has no date of the form year/month/day (\"" + date_ + "\")");
  const size_t second = date_.find('/', first + 1);
  std::string link = text_.link;
  link += "?Year=";
  link.append(date_, 0, first);
  link += "&Month=";
  link.append(date_, first + 1,
              second == std::string::npos ? std::string::npos : second - first - 1);
  link += "#m";
  link += mailId_;
  items_ += "<item";
  Attribute(items_, "rdf:about", link);
  items_ += '>';
  TextElement(items_, "title", subject_);
  // The converted date stays the working value: a later entry without a
  // date of its own finds it, without "/".
  std::replace(date_.begin(), date_.end(), '/', '-');
  std::replace(date_.begin(), date_.end(), ' ', 'T');
  date_ += "+09:00";
  TextElement(items_, "dc:date", date_);
  TextElement(items_, "link", link);
  items_ += "</item>";
  seq_ += "<rdf:li";
  Attribute(seq_, "rdf:resource", link);
  seq_ += "/>";
  listed_ = true;
  ++index_;
  Flush(kChunk);
}

void FeedWriter::Restart() {
  file_.reset();
  if (side_ >= 0) ::close(std::exchange(side_, -1));
  index_ = firstIndex_;
  subject_.clear(), date_.clear(), mailId_.clear(), seq_.clear(), items_.clear();
  listed_ = seqOpen_ = false;
}

// The declaration, the root and the channel up to its list.
void FeedWriter::Open() {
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
  file_ = std::make_unique<filesystem::AtomicFileWriter>(path_);
  file_->Write(Encoded(out));
}

void FeedWriter::Side(const std::string& bytes) {
  if (side_ < 0) {
    // Nameless, beside the feed; it is gone when it is closed.
    std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (folder.empty()) folder = ".";
    side_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (side_ < 0) {
      char name[] = "/tmp/qp-feed-items.XXXXXX";
      side_ = ::mkostemp(name, O_CLOEXEC);
      if (side_ >= 0) ::unlink(name);
    }
    if (side_ < 0)
      throw Error(errors::kFeedUnwritable, "cannot make a temporary file for the feed " + path_ +
                                               ": " + std::strerror(errno));
  }
  WriteAll(side_, bytes, path_);
}

void FeedWriter::Flush(size_t above) {
  if (seq_.size() > above) {
    if (!file_) Open();
    if (!seqOpen_) file_->Write("<rdf:Seq>");
    seqOpen_ = true;
    file_->Write(Encoded(seq_));
    seq_.clear();
  }
  if (items_.size() > above) {
    Side(Encoded(items_));
    items_.clear();
  }
}

void FeedWriter::Commit() {
  if (!file_) Open();
  if (listed_) {
    if (!seqOpen_) file_->Write("<rdf:Seq>");
    file_->Write(Encoded(seq_) + "</rdf:Seq>");
  } else {
    file_->Write("<rdf:Seq/>");
  }
  file_->Write("</items></channel>");
  if (side_ >= 0) {
    std::string chunk(1 << 20, '\0');
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(side_, chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw Error(errors::kFeedUnwritable,
                    "cannot read the feed's items back: " + std::string(std::strerror(errno)));
      if (n == 0) break;
      file_->Write(std::string_view(chunk.data(), static_cast<size_t>(n)));
      at += n;
    }
  }
  file_->Write(Encoded(items_) + "</rdf:RDF>\n");
  file_->Commit();
}

}  // namespace quillpostdll::feed
