#include "readmail.h"

#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "automation/error.h"
#include "basp21/basp21.h"
#include "charset.h"
#include "header.h"
#include "names.h"

namespace basp21 {
namespace {

namespace fs = std::filesystem;

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

std::optional<std::string> FormatJapanTime(GDateTime* when) {
  if (!when) return std::nullopt;
  GTimeZone* tz = g_time_zone_new_offset(9 * 3600);
  GDateTime* local = g_date_time_to_timezone(when, tz);
  g_time_zone_unref(tz);
  if (!local) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", g_date_time_get_year(local),
                g_date_time_get_month(local), g_date_time_get_day_of_month(local),
                g_date_time_get_hour(local), g_date_time_get_minute(local),
                g_date_time_get_second(local));
  g_date_time_unref(local);
  return std::string(buf);
}

std::optional<GDateTime*> ParseDate(const std::string& text) {
  InitGMime();
  GDateTime* d = g_mime_utils_header_decode_date(text.c_str());
  if (!d) return std::nullopt;
  return d;
}

// What a member says of a mail past one of the limits.
std::string PastLimitText(const char* member, const std::string& what) {
  return std::string(member) + ": the mail " + what + "; it is not read";
}

[[noreturn]] void PastLimit(const std::string& what) {
  throw automation::Error(automation::kOverflow, PastLimitText("ReadMail", what), kErrorSource);
}

// The limit a header block is past, empty when it is within them.
std::string PastHeaderLimit(const HeaderBlock& header, const ReadLimits& limits) {
  if (header.tooManyFields)
    return "has more than " + std::to_string(limits.maxHeaderFields) + " header fields";
  if (header.bodyStart > limits.maxHeaderBytes)
    return "has a header larger than " + std::to_string(limits.maxHeaderBytes >> 20) + " MB";
  return {};
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The parser would read a forwarded mail's header itself, and its decoders
// of addresses and encoded words take time with the square of a hostile
// field's length. Every "Content-Type: message/..." is renamed, so that the
// parser leaves forwarded mails as plain parts, and they are read here
// like the mail itself; so is multipart/digest, whose parts are mails
// unless they say otherwise. The rename is undone in what is unpacked.
constexpr std::string_view kMarker = "x-basp21-";
constexpr std::string_view kMessageType = "message/";
constexpr std::string_view kDigestType = "multipart/digest";
constexpr std::string_view kOpaqueMedia = "x-basp21-message";
constexpr std::string_view kOpaqueDigest = "x-basp21-digest";

struct ParserInput {
  std::string bytes;
  size_t contentTypes = 0;  // fields named Content-Type: at most one per part
};

// Appends `text`, each "Content-Type: message/" in it renamed, and counts
// the Content-Type fields.
void AppendRenamingMessageTypes(std::string_view text, ParserInput* in) {
  size_t copied = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (StartsWithNoCase(line, "content-type")) {
      size_t i = 12;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == ':') {
        ++in->contentTypes;
        // The value, also when it begins on a continuation line.
        size_t at = pos + i + 1;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                                    (text[at] == '\n' && at + 1 < text.size() &&
                                     (text[at + 1] == ' ' || text[at + 1] == '\t'))))
          ++at;
        std::string_view value = text.substr(at);
        if (StartsWithNoCase(value, kDigestType)) at += kDigestType.size() - 6;  // before "digest"
        if (StartsWithNoCase(value, kMessageType) || StartsWithNoCase(value, kDigestType)) {
          in->bytes.append(text.substr(copied, at - copied));
          in->bytes += kMarker;
          copied = at;
        }
      }
    }
    pos = next;
  }
  in->bytes.append(text.substr(copied));
}

// The header fields the parser needs for the structure, a blank line, and
// the body; the header itself is read by ReadHeaderBlock, never by the
// parser. One pass.
ParserInput ForParser(const HeaderBlock& header, std::string_view mail) {
  std::string head;
  for (auto& f : header.fields) {
    if (!StartsWithNoCase(f.name, "content-") && strcasecmp(f.name.c_str(), "mime-version") != 0)
      continue;
    head += f.name + ":" + f.raw;
    if (head.back() != '\n') head += "\r\n";
  }
  head += "\r\n";
  ParserInput in;
  in.bytes.reserve(head.size() + mail.size() - header.bodyStart);
  AppendRenamingMessageTypes(head, &in);
  AppendRenamingMessageTypes(mail.substr(header.bodyStart), &in);
  return in;
}

void RestoreMessageTypes(std::string* content) {
  size_t at = content->find(kMarker);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(content->size());
  size_t copied = 0;
  for (; at != std::string::npos; at = content->find(kMarker, at + 1)) {
    std::string_view after = std::string_view(*content).substr(at + kMarker.size());
    if (!StartsWithNoCase(after, kMessageType) && !StartsWithNoCase(after, "digest")) continue;
    out.append(*content, copied, at - copied);
    copied = at + kMarker.size();
  }
  out.append(*content, copied);
  *content = std::move(out);
}

std::string RawHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (!list) return {};
  GMimeHeader* h = g_mime_header_list_get_header(list, name);
  if (!h) return {};
  const char* raw = g_mime_header_get_raw_value(h);
  return raw ? raw : "";
}

struct PartInfo {
  std::string type, subtype;  // lower case
  bool attachment = false;    // Content-Disposition: attachment
  std::optional<std::string> fileName;
};

PartInfo Describe(GMimeObject* object) {
  PartInfo info;
  if (GMimeContentType* ct = g_mime_object_get_content_type(object)) {
    const char* t = g_mime_content_type_get_media_type(ct);
    const char* s = g_mime_content_type_get_media_subtype(ct);
    info.type = Lower(t ? t : "text");
    info.subtype = Lower(s ? s : "plain");
  } else {
    info.type = "text";
    info.subtype = "plain";
  }
  std::string disposition = RawHeader(object, "Content-Disposition");
  std::string contentType = RawHeader(object, "Content-Type");
  if (!disposition.empty()) {
    std::string d = Lower(Unfold(disposition));
    info.attachment = d.starts_with("attachment");
    info.fileName = HeaderParameter(disposition, "filename");
  }
  if (!info.fileName || info.fileName->empty()) {
    if (auto n = HeaderParameter(contentType, "name"); n && !n->empty()) info.fileName = n;
  }
  if (info.fileName && info.fileName->empty()) info.fileName.reset();
  return info;
}

bool IsBodyCandidate(const PartInfo& info) {
  return info.type == "text" && (info.subtype == "plain" || info.subtype == "html") &&
         !info.attachment && !info.fileName;
}

// The part's content, transfer encoding undone. Where the bytes came
// through as they were in the mail, the rename of message types is undone.
std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_UUENCODE)
    RestoreMessageTypes(&out);
  return out;
}

// NUL bytes have no place in text that ends up in XML.
std::string CleanText(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

std::string BodyText(GMimePart* part) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  return CleanText(ToUtf8(DecodedContent(part), charset ? charset : ""));
}

bool IsForwardedMail(const PartInfo& info) {
  return info.type == kOpaqueMedia &&
         (info.subtype == "rfc822" || info.subtype == "global" || info.subtype == "news");
}

// Text added as a paragraph of its own: after the line-break rules of the
// diary, a blank line stays a paragraph break.
void AppendParagraph(std::string* body, const std::string& text) {
  if (text.empty()) return;
  if (!body->empty()) *body += body->ends_with("\n") ? "\n" : "\n\n";
  *body += text;
}

void OnParserWarning(gint64, GMimeParserWarning warning, const gchar*, gpointer nested) {
  if (warning == GMIME_CRIT_NESTING_OVERFLOW) *static_cast<bool*>(nested) = true;
}

// One mail, with the mails forwarded inside it, read level by level
// without recursion: a forwarded mail found in a level is read after it.
class Reader {
 public:
  Reader(const fs::path& folder, const ReadLimits& limits) : folder_(folder), limits_(limits) {}
  ~Reader() {
    if (done_) return;
    // Raised midway: nothing of a mail that is not read stays behind.
    std::error_code ec;
    for (auto& f : files) fs::remove(f, ec);
  }

  // The header of the mail itself; nullopt when it has none.
  std::optional<HeaderBlock> Start(std::string_view mail) {
    HeaderBlock header = ReadHeader(mail);
    if (header.fields.empty()) return std::nullopt;
    return header;
  }

  // Reads the mail's structure (header already read) and every mail
  // forwarded in it; the text goes to `body`, the files to `files`.
  void ReadAll(const HeaderBlock& header, std::string mail) {
    ReadLevel(header, mail, 0, 0);
    while (!pending_.empty()) {
      Forwarded next = std::move(pending_.front());
      pending_.pop_front();
      UseLineFeeds(&next.bytes);
      HeaderBlock inner = ReadHeader(next.bytes);
      ReadLevel(inner, next.bytes, next.depth, next.forwardDepth);
    }
    done_ = true;
  }

  std::string body;
  std::vector<std::string> files;
  // The name each file had in the mail, beside its path: two attachments
  // both sent as photo.jpg are unpacked under two names, but were received
  // under one.
  std::vector<std::string> receivedNames;

 private:
  struct Forwarded {
    std::string bytes;
    int depth;
    int forwardDepth;
  };
  struct Leaf {
    GMimeObject* object;
    PartInfo info;
    bool inAlternative;
    std::optional<std::string> rawText;  // a multipart read as one text part
  };

  static std::string RawText(GMimeMultipart* mp) {
    std::string text;
    for (const char* piece : {g_mime_multipart_get_prologue(mp), g_mime_multipart_get_epilogue(mp)})
      if (piece) text += piece;
    return text;
  }

  static std::string LeafText(const Leaf& leaf) {
    if (!leaf.rawText) return BodyText(GMIME_PART(leaf.object));
    const char* charset = g_mime_object_get_content_type_parameter(leaf.object, "charset");
    std::string raw = *leaf.rawText;
    RestoreMessageTypes(&raw);
    return CleanText(ToUtf8(raw, charset ? charset : ""));
  }

  HeaderBlock ReadHeader(std::string_view mail) const {
    HeaderBlock header = ReadHeaderBlock(mail, limits_.maxHeaderFields);
    if (std::string past = PastHeaderLimit(header, limits_); !past.empty()) PastLimit(past);
    return header;
  }

  void ReadLevel(const HeaderBlock& header, std::string_view mail, int depth, int forwardDepth) {
    ParserInput in = ForParser(header, mail);
    // The parser nests once per part; the parts limit bounds it first.
    if (in.contentTypes + static_cast<size_t>(parts_) > static_cast<size_t>(limits_.maxParts))
      PastLimit("has more than " + std::to_string(limits_.maxParts) + " parts");
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(in.bytes.data(), in.bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Encoded words are decoded here, leniently and in one pass; the
    // parser's strict mode only looks at whole words.
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    bool nestingOverflow = false;
    g_mime_parser_options_set_warning_callback(options, OnParserWarning, &nestingOverflow);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    g_mime_parser_options_free(options);
    if (nestingOverflow) PastLimit("nests its parts deeper than its parser follows them");
    GMimeObject* top = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
    if (!top) return;

    // The leaves in the order of the mail, walked with a stack of our own.
    std::vector<Leaf> leaves;
    struct Node {
      GMimeObject* object;
      int depth;
      bool inAlternative;
      bool inDigest;  // a part without a Content-Type of its own is a mail
    };
    std::vector<Node> stack{{top, depth, false, false}};
    while (!stack.empty()) {
      Node node = stack.back();
      stack.pop_back();
      if (node.depth > limits_.maxDepth)
        PastLimit("nests its parts more than " + std::to_string(limits_.maxDepth) + " deep");
      PartInfo info = Describe(node.object);
      if (GMIME_IS_MULTIPART(node.object)) {
        auto* mp = GMIME_MULTIPART(node.object);
        if (g_mime_multipart_get_count(mp) == 0) {
          // No boundary, or one the body never uses: the parts cannot be
          // told apart, and a mail reader shows what there is as text
          // rather than lose the writer's words.
          leaves.push_back({node.object, {"text", "plain"}, node.inAlternative, RawText(mp)});
          continue;
        }
        bool alternative = node.inAlternative || info.subtype == "alternative";
        bool digest = info.subtype == kOpaqueDigest;
        for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
          stack.push_back({g_mime_multipart_get_part(mp, i), node.depth + 1, alternative, digest});
        continue;
      }
      if (!GMIME_IS_PART(node.object)) continue;
      if (++parts_ > limits_.maxParts)
        PastLimit("has more than " + std::to_string(limits_.maxParts) + " parts");
      if (IsForwardedMail(info) ||
          (node.inDigest && RawHeader(node.object, "Content-Type").empty())) {
        if (forwardDepth + 1 > limits_.maxForwardDepth)
          PastLimit("forwards mails inside forwarded mails more than " +
                    std::to_string(limits_.maxForwardDepth) + " deep");
        pending_.push_back(
            {DecodedContent(GMIME_PART(node.object)), node.depth + 1, forwardDepth + 1});
        continue;
      }
      leaves.push_back({node.object, std::move(info), node.inAlternative});
    }

    // The level's text: the plain part, else the HTML part; further plain
    // parts outside an alternative are more of it. Text parts that could
    // have been the text are alternatives of it, not attachments.
    const Leaf* plain = nullptr;
    const Leaf* html = nullptr;
    for (auto& leaf : leaves) {
      if (!IsBodyCandidate(leaf.info)) continue;
      if (leaf.info.subtype == "plain" && !plain) plain = &leaf;
      if (leaf.info.subtype == "html" && !html) html = &leaf;
    }
    std::string text;
    if (const Leaf* chosen = plain ? plain : html) text = LeafText(*chosen);
    for (auto& leaf : leaves) {
      if (IsBodyCandidate(leaf.info)) {
        if (plain && &leaf != plain && !leaf.inAlternative && leaf.info.subtype == "plain")
          text += "\n" + LeafText(leaf);
        continue;
      }
      Unpack(GMIME_PART(leaf.object), leaf.info);
    }
    AppendParagraph(&body, text);
  }

  void Unpack(GMimePart* part, const PartInfo& info) {
    std::string name = info.fileName ? SafeBaseName(*info.fileName) : "";
    if (name.empty())
      name = info.type == kOpaqueMedia ? FallbackName("message", info.subtype)
                                       : FallbackName(info.type, info.subtype);
    std::string content = DecodedContent(part);
    fs::path path;
    int fd =
        CreateUniqueFile(folder_, name, &path, &nextNumber_.try_emplace(name, 1).first->second);
    files.push_back(path.string());  // removed again when writing fails
    receivedNames.push_back(name);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        close(fd);
        throw automation::Error(automation::kPermissionDenied,
                                "cannot write " + path.string() + ": " + std::strerror(err),
                                kErrorSource);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0)
      throw automation::Error(automation::kPermissionDenied,
                              "cannot write " + path.string() + ": " + std::strerror(errno),
                              kErrorSource);
  }

  const fs::path& folder_;
  const ReadLimits& limits_;
  int parts_ = 0;
  bool done_ = false;
  std::deque<Forwarded> pending_;
  std::map<std::string, int> nextNumber_;
};

bool IsNamed(const HeaderField& f, const char* name) {
  return strcasecmp(f.name.c_str(), name) == 0;
}

// Names of the items that this component alone makes.
bool IsItemName(const std::string& name) {
  return strcasecmp(name.c_str(), "body") == 0 || strcasecmp(name.c_str(), "file") == 0 ||
         strcasecmp(name.c_str(), "filename") == 0;
}

// The items of a mail's own header, in the order of the mail, as both
// members list them.
std::vector<std::string> HeaderItems(const std::vector<HeaderField>& fields) {
  std::vector<std::string> items;
  // Exactly one Date item, in the form the feed needs: the Date header
  // when it reads, else the newest Received time, else the time of reading.
  std::optional<size_t> datePlace;
  std::optional<std::string> date;
  for (auto& f : fields) {
    if (IsNamed(f, "Date")) {
      if (datePlace) continue;
      datePlace = items.size();
      items.emplace_back();
      date = MailDateInJapanTime(RemoveControls(RepairUtf8(Unfold(f.raw))));
      continue;
    }
    std::string name = IsItemName(f.name) ? "X-Header-" + f.name : f.name;
    items.push_back(name + ":" + DecodeHeaderValue(f.raw, IsAddressField(f.name)));
  }
  if (!date) {
    // The newest Received field is the topmost one: the last server added
    // it, and the ones below may come from anywhere.
    for (auto& f : fields) {
      if (!IsNamed(f, "Received")) continue;
      std::string text = RemoveControls(RepairUtf8(Unfold(f.raw)));
      size_t semi = text.rfind(';');
      if (semi == std::string::npos) continue;
      auto d = ParseDate(text.substr(semi + 1));
      if (!d) continue;
      date = FormatJapanTime(*d);
      g_date_time_unref(*d);
      if (date) break;
    }
  }
  std::string dateItem = "Date:" + date.value_or(JapanTimeNow());
  if (datePlace)
    items[*datePlace] = dateItem;
  else
    items.push_back(dateItem);
  return items;
}

struct CloseFile {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, CloseFile>;

std::string NoHeaderText(const fs::path& mail) { return mail.string() + " holds no mail header"; }

File OpenMail(const fs::path& mail, std::string* why) {
  File in(std::fopen(mail.c_str(), "rb"));
  if (!in) *why = "cannot open " + mail.string() + ": " + std::strerror(errno);
  return in;
}

// Reads on until *bytes holds `size` bytes or the file ends; false (with
// *why) when reading fails.
bool ReadUpTo(FILE* in, const fs::path& mail, size_t size, std::string* bytes, std::string* why) {
  char buf[1 << 16];
  while (bytes->size() < size) {
    size_t n = std::fread(buf, 1, std::min(sizeof buf, size - bytes->size()), in);
    if (n == 0) break;
    bytes->append(buf, n);
  }
  if (!std::ferror(in)) return true;
  *why = "cannot read " + mail.string();
  return false;
}

}  // namespace

std::optional<std::string> MailDateInJapanTime(const std::string& text) {
  auto d = ParseDate(text);
  if (!d) return std::nullopt;
  auto r = FormatJapanTime(*d);
  g_date_time_unref(*d);
  return r;
}

std::string JapanTimeNow() {
  GDateTime* now = g_date_time_new_now_utc();
  auto r = FormatJapanTime(now);
  g_date_time_unref(now);
  return r.value_or("");
}

std::optional<std::vector<std::string>> ReadMailItems(const fs::path& mail,
                                                      const fs::path& attachFolder,
                                                      const ReadLimits& limits, std::string* why) {
  InitGMime();
  std::error_code ec;
  if (!fs::is_directory(attachFolder, ec))
    throw automation::Error(
        automation::kPathNotFound,
        "ReadMail: the attachment folder " + attachFolder.string() + " does not exist",
        kErrorSource);
  File in = OpenMail(mail, why);
  if (!in) return std::nullopt;
  std::string bytes;
  {
    const std::string tooLarge =
        "is larger than " + std::to_string(limits.maxMailBytes >> 20) + " MB";
    // A file too large by its size is refused before a byte of it is read;
    // one that grows meanwhile, or has no size, when the read passes the
    // limit. Room for the whole mail at once (up to the limit), so that a
    // mail with pictures is not copied again each time the buffer grows.
    struct stat st {};
    if (::fstat(fileno(in.get()), &st) == 0 && st.st_size > 0) {
      if (static_cast<uintmax_t>(st.st_size) > limits.maxMailBytes) PastLimit(tooLarge);
      bytes.reserve(static_cast<size_t>(st.st_size));
    }
    if (!ReadUpTo(in.get(), mail, limits.maxMailBytes + 1, &bytes, why)) return std::nullopt;
    in.reset();
    if (bytes.size() > limits.maxMailBytes) PastLimit(tooLarge);
  }

  UseLineFeeds(&bytes);
  Reader reader(attachFolder, limits);
  std::optional<HeaderBlock> header = reader.Start(bytes);
  if (!header) {
    *why = NoHeaderText(mail);
    return std::nullopt;
  }
  std::vector<std::string> items = HeaderItems(header->fields);
  reader.ReadAll(*header, std::move(bytes));
  items.push_back("body:" + reader.body);
  for (size_t i = 0; i < reader.files.size(); ++i) {
    items.push_back("file:" + reader.files[i]);
    items.push_back("filename:" + reader.receivedNames[i]);
  }
  return items;
}

namespace {

// The header block of the mail at `mail`, read from at most
// limits.maxHeaderPeekBytes at the file's beginning; nullopt (with *why)
// when the file cannot be read, holds no mail header, or its header is
// longer than that prefix or past the header limits.
std::optional<HeaderBlock> ReadBoundedHeader(const fs::path& mail, const ReadLimits& limits,
                                             std::string* why) {
  File in = OpenMail(mail, why);
  if (!in) return std::nullopt;
  // The header is read from a prefix that grows by doubling until it holds
  // the header's end, so that a mail with a large body is read no further
  // than its header, and each byte is looked at a bounded number of times.
  // One byte past the prefix tells whether the file goes on.
  std::string bytes;
  HeaderBlock header;
  for (size_t prefix = std::min<size_t>(64u << 10, limits.maxHeaderPeekBytes);;
       prefix = std::min(prefix * 2, limits.maxHeaderPeekBytes)) {
    if (!ReadUpTo(in.get(), mail, prefix + 1, &bytes, why)) return std::nullopt;
    const bool longer = bytes.size() > prefix;
    std::string text = bytes.substr(0, prefix);
    UseLineFeeds(&text);
    header = ReadHeaderBlock(text, limits.maxHeaderFields);
    if (std::string past = PastHeaderLimit(header, limits); !past.empty()) {
      *why = PastLimitText("ReadHeader", past);
      return std::nullopt;
    }
    if (!header.reachedEnd || !longer) break;
    if (prefix >= limits.maxHeaderPeekBytes) {
      *why =
          PastLimitText("ReadHeader", "has a header longer than " +
                                          std::to_string(limits.maxHeaderPeekBytes >> 20) + " MB");
      return std::nullopt;
    }
  }
  if (header.fields.empty()) {
    *why = NoHeaderText(mail);
    return std::nullopt;
  }
  return header;
}

}  // namespace

std::optional<std::vector<std::string>> ReadHeaderItems(const fs::path& mail,
                                                        const ReadLimits& limits,
                                                        std::string* why) {
  InitGMime();
  auto header = ReadBoundedHeader(mail, limits, why);
  if (!header) return std::nullopt;
  return HeaderItems(header->fields);
}

std::optional<std::vector<std::string>> ReadHeaderFieldValues(const fs::path& mail,
                                                              const std::string& name,
                                                              const ReadLimits& limits,
                                                              std::string* why) {
  InitGMime();
  auto header = ReadBoundedHeader(mail, limits, why);
  if (!header) return std::nullopt;
  std::vector<std::string> values;
  for (const HeaderField& f : header->fields)
    if (f.name.size() == name.size() && Lower(f.name) == Lower(name))
      values.push_back(RepairUtf8(Unfold(f.raw)));
  return values;
}

}  // namespace basp21
