// The published pictures: what a photo tells besides its picture is taken out
// before anyone can fetch it, and the page gets two light copies of it.
//
// StripMetadata rewrites a picture in place (a temporary beside it, flushed,
// renamed over it) without its location, serial numbers, owner names, maker
// notes, thumbnails and previews; it keeps the orientation, the time taken
// and the colour profile, and the picture's own coded data byte for byte.
//
// MakeWebSizes makes, from a published picture, the copies the page shows:
// at most 1,600 and at most 480 pixels on the long side, upright, sRGB, a
// progressive JPEG without metadata (a PNG or GIF with transparency stays a
// PNG or a GIF; any other picture with transparency becomes a PNG). Each copy
// and the record that lists them are written under temporary names and
// renamed, the record last: a copy cut short is never listed.
//
// The functions never follow a symbolic link to the file they work on, cost
// memory and time bounded by the file, and are not to be called from two
// threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pictures {

enum class Stripped {
  kRemoved,          // the file now lacks what `detail` names
  kNothingToRemove,  // a picture with nothing to remove; the file is untouched
  kNotAPicture,      // not a picture that carries such fields; the file is untouched
  kFailed,           // a picture not made safe (`detail` says why): the file is
                     // untouched and must not be published as it is
};

struct StripResult {
  Stripped outcome = Stripped::kFailed;
  std::string format;  // "JPEG", "PNG", "WebP", "TIFF", "HEIF", another name, or empty
  std::string detail;  // kRemoved: what went ("location, serial numbers, thumbnail");
                       // otherwise why nothing was written
};

StripResult StripMetadata(const std::filesystem::path& file);

inline constexpr int kLargeSide = 1600;
inline constexpr int kSmallSide = 480;
inline constexpr long long kMaxPixels = 50'000'000;

// One copy: its long side's limit, its size and its name in the sized folder
// (`<stored name>.1600.jpg`, `<stored name>.480.png`, ...).
struct WebCopy {
  int side = 0;
  int width = 0;
  int height = 0;
  std::string name;
};

enum class Sized {
  kMade,         // the copies are in place and listed
  kNone,         // this picture gets no copies (`detail` says why); that is
                 // recorded, so that no later pass tries again
  kNotAPicture,  // not a picture at all; nothing is recorded
  kFailed,       // could not be made now (`detail`); a later pass tries again
};

struct SizesResult {
  Sized outcome = Sized::kFailed;
  std::vector<WebCopy> copies;  // kMade: the large copy first
  std::string detail;
};

// The folder of the copies in the attachment folder, served beside it: no
// stored name `<number>.<name>` can be this.
inline constexpr const char* kSizedFolder = "sized";

// `sizedFolder` is created when missing. The record of a picture is
// `<stored name>.sizes` in it.
SizesResult MakeWebSizes(const std::filesystem::path& published,
                         const std::filesystem::path& sizedFolder);

// Whether a pass should call MakeWebSizes for `published`: it is a picture and
// its record is missing, unreadable, of another state of the file, or lists a
// copy that is gone.
bool NeedsWebSizes(const std::filesystem::path& published,
                   const std::filesystem::path& sizedFolder);

// The copies the record lists and that are there, the large one first; empty
// when there are none, so that the page shows the original.
std::vector<WebCopy> ReadWebSizes(const std::filesystem::path& published,
                                  const std::filesystem::path& sizedFolder);

// Removes the temporaries a killed run left in `folder`; waits while another
// process is writing in it.
void RemoveLeftovers(const std::filesystem::path& folder);

}  // namespace pictures
