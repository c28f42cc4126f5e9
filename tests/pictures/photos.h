// Photos for the pictures' tests, made here: a scene drawn through libvips
// (a grey field, a red block in the stored top-left corner and a blue one in
// the stored top-right, so that a copy shows which way up it is), metadata
// written by exiv2's own tool, read back by exiftool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace photos {

namespace fs = std::filesystem;

struct Scene {
  int width = 800, height = 400;
  bool alpha = false;        // an alpha band
  bool transparent = false;  // and a transparent part (the bottom-right quarter)
  bool p3 = false;           // a Display P3 colour profile
};

// Writes the scene to `file`; libvips picks the format from the name, with
// `options` as it takes them ("[Q=90]").
void Write(const Scene& scene, const fs::path& file, const std::string& options = "");

// Runs a shell command; a failure fails the test.
std::string Run(const std::string& command);
bool HaveProgram(const std::string& name);
std::string Quote(const fs::path& path);

// Location, serial numbers, owner names, a maker note, a caption, a title
// and the time taken, written by exiv2 into `file` (Exif, XMP, and IPTC where
// the format has it), with `orientation`.
void AddMetadata(const fs::path& file, int orientation, bool iptc = true);

// One line of `exiftool -a -G1 -s -u`.
struct Tag {
  std::string group, name, value;
};
std::vector<Tag> ExifTool(const fs::path& file);
std::string Value(const std::vector<Tag>& tags, const std::string& name);
// The tags that locate, identify or hold another picture.
std::vector<std::string> Revealing(const std::vector<Tag>& tags);
bool HasColourProfile(const std::vector<Tag>& tags);

// The decoded pixels, as stored (no turn), and the size.
struct Pixels {
  int width = 0, height = 0, bands = 0;
  std::string bytes;
};
Pixels Decode(const fs::path& file);

enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
// The values of the bands near a corner of the picture as it is stored (a
// copy is stored upright), and its colour there: 'r', 'b', 'g'rey or '?'.
std::vector<double> ValuesAt(const fs::path& file, Corner corner);
char ColourAt(const fs::path& file, Corner corner);
void SizeOf(const fs::path& file, int& width, int& height);

// A PNG of 100,000 x 100,000 one-bit pixels, complete and about a megabyte.
void WriteBomb(const fs::path& file);
// Sets the height a PNG's header claims, keeping its data.
void LieAboutHeight(const fs::path& file, std::uint32_t height);

}  // namespace photos
