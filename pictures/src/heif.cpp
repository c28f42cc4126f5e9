// exiv2 0.27 reads a HEIF but cannot write one, and libheif writes only what
// it encodes anew. A HEIF's Exif and XMP blocks are items of their own, each
// stored as it is in one place of the file: libheif gives their bytes, they
// are found where they lie and overwritten by the filtered block padded to
// the same length (zeros after a TIFF structure, white space after an XMP
// packet). No box moves and no other byte changes. Thumbnail items are
// pictures the reader decodes, not blocks of metadata, and stay.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "rewrite.h"

namespace pictures::rewrite {
namespace {

using policy::Family;

struct Handle {
  heif_image_handle* h = nullptr;
  ~Handle() {
    if (h) heif_image_handle_release(h);
  }
};

struct Block {
  std::string type, contentType, bytes;
};

// The metadata blocks of one picture item and of its thumbnails, auxiliary
// and depth pictures, by item.
void Collect(const heif_image_handle* h, std::map<heif_item_id, Block>& blocks, int depth) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(h, nullptr);
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
  heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), count);
  for (heif_item_id id : ids) {
    if (blocks.count(id)) continue;
    Block b;
    if (const char* t = heif_image_handle_get_metadata_type(h, id)) b.type = t;
    if (const char* t = heif_image_handle_get_metadata_content_type(h, id)) b.contentType = t;
    b.bytes.resize(heif_image_handle_get_metadata_size(h, id));
    if (heif_image_handle_get_metadata(h, id, b.bytes.data()).code != heif_error_Ok) continue;
    blocks.emplace(id, std::move(b));
  }
  if (depth > 0) return;
  auto children = [&](int n, auto list, auto get) {
    std::vector<heif_item_id> child(static_cast<std::size_t>(std::max(n, 0)));
    list(child.data(), n);
    for (heif_item_id id : child) {
      Handle c;
      if (get(id, &c.h).code == heif_error_Ok) Collect(c.h, blocks, depth + 1);
    }
  };
  children(
      heif_image_handle_get_number_of_thumbnails(h),
      [&](heif_item_id* ids, int n) { heif_image_handle_get_list_of_thumbnail_IDs(h, ids, n); },
      [&](heif_item_id id, heif_image_handle** out) {
        return heif_image_handle_get_thumbnail(h, id, out);
      });
  children(
      heif_image_handle_get_number_of_auxiliary_images(h, 0),
      [&](heif_item_id* ids, int n) {
        heif_image_handle_get_list_of_auxiliary_image_IDs(h, 0, ids, n);
      },
      [&](heif_item_id id, heif_image_handle** out) {
        return heif_image_handle_get_auxiliary_image_handle(h, id, out);
      });
  children(
      heif_image_handle_get_number_of_depth_images(h),
      [&](heif_item_id* ids, int n) { heif_image_handle_get_list_of_depth_image_IDs(h, ids, n); },
      [&](heif_item_id id, heif_image_handle** out) {
        return heif_image_handle_get_depth_image_handle(h, id, out);
      });
}

std::uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         u[3];
}

// The block that takes the place of `b`, or empty when nothing in it goes;
// `error` when it cannot be made.
std::string Cleaned(const Block& b, policy::Removed& removed, std::string& error) {
  Metadata m;
  if (b.type == "Exif") {
    if (b.bytes.size() < 4) return {};
    const std::size_t tiff = 4 + std::size_t{Be32(b.bytes.data())};
    if (tiff >= b.bytes.size()) {
      error = "its Exif block is broken";
      return {};
    }
    try {
      m.order = Exiv2::ExifParser::decode(
          m.exif, reinterpret_cast<const Exiv2::byte*>(b.bytes.data()) + tiff,
          static_cast<uint32_t>(b.bytes.size() - tiff));
    } catch (const Exiv2::AnyError& e) {
      error = std::string("its Exif block cannot be read: ") + e.what();
      return {};
    }
    if (m.order != Exiv2::bigEndian) m.order = Exiv2::littleEndian;
    policy::FilterExif(m.exif, m.removed);
    if (!m.removed.any()) return {};
    const std::string blob = m.ExifBlob();
    if (blob.size() > b.bytes.size() - tiff) {
      error = "its cleaned Exif block does not fit in the place of the old one";
      return {};
    }
    std::string out = b.bytes.substr(0, tiff) + blob;
    out.resize(b.bytes.size(), '\0');
    removed.Add(m.removed);
    return out;
  }
  if (b.type == "mime" && b.contentType == "application/rdf+xml") {
    // A packet the toolkit cannot read goes whole.
    if (Exiv2::XmpParser::decode(m.xmp, b.bytes) != 0) m.removed.Note(Family::kOther);
    policy::FilterXmp(m.xmp, m.removed);
    if (!m.removed.any()) return {};
    std::string packet = m.XmpPacket();
    if (packet.empty())
      packet =
          "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>";
    if (packet.size() > b.bytes.size()) {
      error = "its cleaned XMP packet does not fit in the place of the old one";
      return {};
    }
    packet.resize(b.bytes.size(), ' ');
    removed.Add(m.removed);
    return packet;
  }
  return {};
}

}  // namespace

std::string Heif(const std::uint8_t* d, std::size_t n, policy::Removed& removed,
                 files::Plan& plan) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                 heif_context_free);
  if (!context) return "it cannot be read: out of memory";
  const heif_error read = heif_context_read_from_memory_without_copy(context.get(), d, n, nullptr);
  if (read.code != heif_error_Ok) return std::string("it cannot be read: ") + read.message;
  const int count = heif_context_get_number_of_top_level_images(context.get());
  std::vector<heif_item_id> top(static_cast<std::size_t>(std::max(count, 0)));
  heif_context_get_list_of_top_level_image_IDs(context.get(), top.data(), count);
  std::map<heif_item_id, Block> blocks;
  for (heif_item_id id : top) {
    Handle h;
    if (heif_context_get_image_handle(context.get(), id, &h.h).code != heif_error_Ok)
      return "it cannot be read: a picture item is broken";
    Collect(h.h, blocks, 0);
  }
  struct Edit {
    std::size_t at;
    std::string bytes;
  };
  std::vector<Edit> edits;
  for (const auto& [id, block] : blocks) {
    std::string error;
    std::string cleaned = Cleaned(block, removed, error);
    if (!error.empty()) return error;
    if (cleaned.empty() || block.bytes.empty()) continue;
    // The block where it lies; a copy of it elsewhere is the same block.
    const std::size_t before = edits.size();
    for (std::size_t from = 0; from + block.bytes.size() <= n;) {
      const void* hit = memmem(d + from, n - from, block.bytes.data(), block.bytes.size());
      if (!hit) break;
      const std::size_t at = static_cast<const std::uint8_t*>(hit) - d;
      edits.push_back({at, cleaned});
      from = at + block.bytes.size();
    }
    if (edits.size() == before)
      return "its metadata is not stored in one piece, so it cannot be overwritten where it lies";
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::size_t at = 0;
  for (Edit& e : edits) {
    if (e.at < at) return "its metadata blocks overlap";
    plan.Keep(d + at, e.at - at);
    at = e.at + e.bytes.size();
    plan.Add(std::move(e.bytes));
  }
  plan.Keep(d + at, n - at);
  return {};
}

}  // namespace pictures::rewrite
