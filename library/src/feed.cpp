#include "feed.h"

#include <string_view>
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

int64_t FirstListed(std::optional<int32_t> n, int64_t count) {
  int64_t last = count - 1;
  if (n && *n >= 1 && *n <= last) return last - *n;
  return 0;
}

void FeedWriter::Add(const diary::Entry& e) {
  if (e.failure)
    throw Error(errors::kDiaryMalformed, "Entry " + std::to_string(index_ + 1) +
                                             " of the diary cannot be listed: " + *e.failure);
  if (e.subject) subject_ = *e.subject;
  if (e.date) date_ = *e.date;
  if (e.mailId) mailId_ = *e.mailId;
  auto pieces = SplitAt(date_, '/');
  if (pieces.size() < 2)
    throw Error(errors::kSubscriptOutOfRange,
                "Subscript out of range: entry " + std::to_string(index_ + 1) +
                    " of the diary has no date of the form year/month/day (\"" + date_ + "\")");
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
  // The feed has always had empty default namespace declarations taken
  // out. The text is built without a wrapper or such declarations, so only
  // a text can hold one; escaped text and attribute values cannot hold the
  // wrapper's tags.
  Replace(out, " xmlns=\"\"", " ");
  return out;
}

std::string BuildFeed(const FeedText& text, const std::deque<diary::Entry>& listed,
                      int64_t firstIndex) {
  FeedWriter writer(text, firstIndex);
  for (const auto& e : listed) writer.Add(e);
  return writer.Finish();
}

}  // namespace quillpostdll::feed
