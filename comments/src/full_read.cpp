/*
 * Turns the comment file's XML into Reply values with libxml2's pull reader, one node at a time,
 * and hands each to a callback. The two entry points differ only in their input, a descriptor or
 * bytes in memory; both wrap it in a Reader and run the same loop over it. The reader's position
 * is the shared state: the helpers move it forward only, so attributes must be read before an
 * element's content. Malformed XML and breaches of the format end in a kBroken Error, possibly
 * after earlier replies have already been given out.
 */
#include <libxml/xmlreader.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "readers.h"
#include "xml/dom.h"
#include "xml/errors.h"

namespace comments::internal {
namespace {

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

[[noreturn]] void Broken(const std::string& path, const std::string& why) {
  throw Error(Error::Kind::kBroken, "the comment file " + path + " is broken: " + why);
}

class Reader {
 public:
  Reader(std::string_view bytes, const std::string& path) : path_(path) {
    xml::RegisterEncodings();
    r_ = xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                            xml::kParseOptions);
    if (!r_) throw Error(Error::Kind::kUnreadable, "out of memory reading " + path);
  }
  // Reads `fd` from where it stands; the descriptor stays the caller's.
  Reader(int fd, const std::string& path) : path_(path) {
    xml::RegisterEncodings();
    r_ = xmlReaderForFd(fd, path.c_str(), nullptr, xml::kParseOptions);
    if (!r_) {
      // errno may be 0 when no system call failed; ENOMEM then stands in, so the Error carries a
      // code.
      const int code = errno ? errno : ENOMEM;
      throw Error(Error::Kind::kUnreadable,
                  "cannot read the comment file " + path + ": " + std::strerror(code), code);
    }
  }
  ~Reader() { xmlFreeTextReader(r_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Moves on; false at the end of the document.
  bool Next() {
    const int got = xmlTextReaderRead(r_);
    // libxml2 gives 1 for a node, 0 at the end and a negative number for an error; the first
    // parser message becomes the reason.
    if (got < 0)
      Broken(path_, messages_.first().empty() ? "it is not well-formed" : messages_.first());
    return got == 1;
  }
  int Type() { return xmlTextReaderNodeType(r_); }
  int Depth() { return xmlTextReaderDepth(r_); }
  bool Empty() { return xmlTextReaderIsEmptyElement(r_) == 1; }
  std::string Name() { return Str(xmlTextReaderConstName(r_)); }
  std::string Value() { return Str(xmlTextReaderConstValue(r_)); }
  // nullopt means the attribute is absent, unlike one present but empty. libxml2 returns a copy
  // here, which has to be freed.
  std::optional<std::string> Attribute(const char* name) {
    xmlChar* v = xmlTextReaderGetAttribute(r_, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string s = Str(v);
    xmlFree(v);
    return s;
  }
  const std::string& path() const { return path_; }

 private:
  xml::ParserMessages messages_;  // before the reader, so that it outlives it
  std::string path_;
  xmlTextReaderPtr r_ = nullptr;
};

// The text of the element the reader stands on, up to its end.
std::string ElementText(Reader& r) {
  std::string text;
  // `<Name/>` produces no end-element node, so waiting for one would swallow the siblings after
  // it.
  if (r.Empty()) return text;
  const int depth = r.Depth();
  while (r.Next()) {
    const int type = r.Type();
    if (type == XML_READER_TYPE_END_ELEMENT && r.Depth() == depth) return text;
    if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
        type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE)
      text += r.Value();
  }
  Broken(r.path(), "it ends inside an element");
}

// The whole value must be a positive decimal that fits 64 bits: "12" passes, while "", "0", "-1",
// "12a" and an overflowing number are broken.
uint64_t Sequence(Reader& r, const std::string& mailId) {
  const std::string seq = r.Attribute("Seq").value_or("");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
  if (seq.empty() || ec != std::errc() || end != seq.data() + seq.size() || n == 0)
    Broken(r.path(), "a reply to " + mailId + " has no Seq number");
  return n;
}

// The first `skip` replies are still parsed and checked, just not given. With Seq 1, 2, 5 and a
// skip of 2, only 5 reaches `each`, yet the result is 3.
uint64_t Replies(Reader& r, const std::string& path, const EachReply& each, uint64_t skip) {
  uint64_t count = 0, last = 0;
  bool root = false;
  while (r.Next()) {
    if (r.Type() != XML_READER_TYPE_ELEMENT) continue;
    if (r.Depth() == 0) {
      if (r.Name() != "Replies") Broken(path, "its root is not Replies");
      root = true;
      continue;
    }
    if (r.Depth() != 1 || r.Name() != "Reply") continue;
    Reply reply;
    reply.mailId = r.Attribute("MailID").value_or("");
    if (reply.mailId.empty()) Broken(path, "a reply has no MailID");
    reply.sequence = Sequence(r, reply.mailId);
    // Gaps are fine, repeats are not: 1, 4, 9 passes, 1, 4, 4 fails at the third.
    if (reply.sequence <= last) Broken(path, "the Seq numbers do not grow");
    last = reply.sequence;
    // An empty Reply has no end tag; the inner loop would run on into the next reply and lose it.
    if (!r.Empty()) {
      while (r.Next()) {
        const int type = r.Type();
        if (type == XML_READER_TYPE_END_ELEMENT && r.Depth() == 1) break;
        // Unknown children are passed over, and whatever they contain lies deeper than 2, so a
        // nested Text is not mistaken for the reply's own.
        if (type != XML_READER_TYPE_ELEMENT || r.Depth() != 2) continue;
        const std::string name = r.Name();
        if (name == "Time") {
          reply.time = ElementText(r);
        } else if (name == "Name") {
          reply.name = ElementText(r);
        } else if (name == "Text") {
          reply.text = ElementText(r);
        } else if (name == "Header") {
          // Taken first, because ElementText moves the reader off the start tag that holds the
          // attribute.
          std::string header = r.Attribute("Name").value_or("");
          reply.headers.emplace_back(std::move(header), ElementText(r));
        }
      }
    }
    if (++count > skip) each(std::move(reply));
  }
  if (!root) Broken(path, "it has no root element");
  return count;
}

}  // namespace

// Reading starts at the descriptor's current offset, so the caller must have it at the start of
// the document.
uint64_t FullRead(int fd, const std::string& path, const EachReply& each, uint64_t skip) {
  Reader r(fd, path);
  return Replies(r, path, each, skip);
}

uint64_t FullReadIn(std::string_view bytes, const std::string& path, const EachReply& each,
                    uint64_t skip) {
  // The Reader passes the size to libxml2 as an int, which a larger one would not fit.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) Broken(path, "it is larger than 2 GiB");
  Reader r(bytes, path);
  return Replies(r, path, each, skip);
}

}  // namespace comments::internal
