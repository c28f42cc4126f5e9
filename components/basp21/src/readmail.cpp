#include "readmail.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "automation/error.h"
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

// The bytes handed to the MIME parser: cut before the line where the
// structure outgrows the limits, so that the parser's recursion stays
// bounded whatever the mail holds.
size_t StructureCut(std::string_view mail, size_t maxLines) {
  size_t dashes = 0, types = 0;
  for (size_t pos = 0; pos < mail.size();) {
    std::string_view rest = mail.substr(pos);
    if (rest.starts_with("--")) {
      if (++dashes > maxLines) return pos;
    } else if (rest.size() >= 13 && strncasecmp(rest.data(), "content-type:", 13) == 0) {
      if (++types > maxLines) return pos;
    }
    size_t eol = mail.find('\n', pos);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return mail.size();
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

std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string BodyText(GMimePart* part) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  std::string text = ToUtf8(DecodedContent(part), charset ? charset : "");
  // NUL bytes have no place in text that ends up in XML.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

class Walker {
 public:
  Walker(const fs::path& folder, const ReadLimits& limits) : folder_(folder), limits_(limits) {}

  // First pass: the part that gives the body, text/plain before text/html.
  void FindBody(GMimeObject* object, int depth) {
    if (depth > limits_.maxDepth || seen_ >= limits_.maxParts) return;
    if (GMIME_IS_MULTIPART(object)) {
      auto* mp = GMIME_MULTIPART(object);
      for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
        FindBody(g_mime_multipart_get_part(mp, i), depth + 1);
      return;
    }
    if (!GMIME_IS_PART(object)) return;  // attached mails are files, not the body
    ++seen_;
    PartInfo info = Describe(object);
    if (!IsBodyCandidate(info)) return;
    if (info.subtype == "plain" && !plain_) plain_ = GMIME_PART(object);
    if (info.subtype == "html" && !html_) html_ = GMIME_PART(object);
  }

  GMimePart* body() const { return plain_ ? plain_ : html_; }

  // Second pass: every other leaf that carries content becomes a file.
  // Text parts that could have been the body are alternatives of it, not
  // attachments; further plain-text parts outside an alternative are kept
  // as more of the body.
  void Unpack(GMimeObject* object, int depth, bool inAlternative) {
    if (depth > limits_.maxDepth || parts_ >= limits_.maxParts) return;
    if (GMIME_IS_MULTIPART(object)) {
      auto* mp = GMIME_MULTIPART(object);
      PartInfo info = Describe(object);
      bool alternative = inAlternative || info.subtype == "alternative";
      for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
        Unpack(g_mime_multipart_get_part(mp, i), depth + 1, alternative);
      return;
    }
    ++parts_;
    PartInfo info = Describe(object);
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (!inner) return;
      std::string name = info.fileName ? SafeBaseName(*info.fileName) : "";
      if (name.empty()) {
        const char* subject = g_mime_message_get_subject(inner);
        name = subject ? SafeBaseName(std::string(RepairUtf8(subject)) + ".eml") : "";
      }
      if (name.empty()) name = FallbackName("message", "rfc822");
      WriteFile(name, [&](GMimeStream* out) {
        return g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out) >= 0;
      });
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    if (IsBodyCandidate(info)) {
      if (part != body() && !inAlternative && plain_ && part != html_ && info.subtype == "plain")
        extraText_.push_back(BodyText(part));
      return;
    }
    std::string name = info.fileName ? SafeBaseName(*info.fileName) : "";
    if (name.empty()) name = FallbackName(info.type, info.subtype);
    WriteFile(name, [&](GMimeStream* out) {
      GMimeDataWrapper* content = g_mime_part_get_content(part);
      return !content || g_mime_data_wrapper_write_to_stream(content, out) >= 0;
    });
  }

  std::vector<std::string> files;
  std::vector<std::string> extraText_;

 private:
  template <typename Write>
  void WriteFile(const std::string& name, Write write) {
    fs::path path;
    int fd = CreateUniqueFile(folder_, name, &path);
    GPtr<GMimeStream> out(g_mime_stream_fs_new(fd));  // owns fd from here
    bool ok = write(out.get()) && g_mime_stream_flush(out.get()) == 0;
    int err = errno;
    out.reset();
    if (!ok) {
      std::error_code ec;
      fs::remove(path, ec);
      throw automation::Error(automation::kPermissionDenied,
                              "cannot write " + path.string() + ": " + std::strerror(err),
                              "BASP21");
    }
    files.push_back(path.string());
  }

  const fs::path& folder_;
  const ReadLimits& limits_;
  int seen_ = 0;
  int parts_ = 0;
  GMimePart* plain_ = nullptr;
  GMimePart* html_ = nullptr;
};

bool IsNamed(const HeaderField& f, const char* name) {
  return strcasecmp(f.name.c_str(), name) == 0;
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
        "ReadMail: the attachment folder " + attachFolder.string() + " does not exist", "BASP21");
  FILE* in = std::fopen(mail.c_str(), "rb");
  if (!in) {
    *why = "cannot open " + mail.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  {
    char buf[1 << 16];
    size_t n;
    while (bytes.size() < limits.maxMailBytes && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
      bytes.append(buf, std::min(n, limits.maxMailBytes - bytes.size()));
    bool failed = std::ferror(in);
    std::fclose(in);
    if (failed) {
      *why = "cannot read " + mail.string();
      return std::nullopt;
    }
  }

  std::vector<HeaderField> fields = SplitHeader(bytes, limits.maxHeaderFields);
  if (fields.empty()) {
    *why = mail.string() + " holds no mail header";
    return std::nullopt;
  }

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
    items.push_back(f.name + ":" + DecodeHeaderValue(f.raw, IsAddressField(f.name)));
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

  std::string_view parsed(bytes.data(), StructureCut(bytes, limits.maxStructureLines));
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(parsed.data(), parsed.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  GMimeObject* top = message ? g_mime_message_get_mime_part(message.get()) : nullptr;

  Walker walker(attachFolder, limits);
  std::string body;
  if (top) {
    walker.FindBody(top, 0);
    if (GMimePart* part = walker.body()) body = BodyText(part);
    walker.Unpack(top, 0, false);
    for (auto& more : walker.extraText_) body += "\n" + more;
  }
  items.push_back("body:" + body);
  for (auto& f : walker.files) items.push_back("file:" + f);
  return items;
}

}  // namespace basp21
