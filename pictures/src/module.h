// The two heavy halves of the pictures are modules of their own, loaded the
// first time a program strips or sizes a picture: the stripping (exiv2 and
// libheif) and the web sizes (libvips and the hundred libraries behind it).
// Every program that publishes pictures links the light half (the records,
// the leftovers, this loader) and maps the rest only when a mail brings a
// file to strip or a picture to size; a pass with nothing to publish starts
// without them, and one that only strips never maps libvips.
//
// A module lies in the folder of the installation's libraries, found from
// the program's own folder as its RUNPATH finds the others (in the build
// tree, lib/ beside bin/). It is loaded once and never unloaded: the
// stripping lets the replaced file go on a thread of its own.
#pragma once

#include <filesystem>

#include "pictures/pictures.h"

namespace pictures::module {

// Changed whenever the table or what it passes changes: a module of another
// build is refused rather than called.
inline constexpr int kVersion = 1;

// What a module hands out; each fills its own entry and leaves the other
// null.
struct Table {
  int version = kVersion;
  std::size_t stripResultSize = sizeof(StripResult);
  std::size_t sizesResultSize = sizeof(SizesResult);
  StripResult (*strip)(const std::filesystem::path& file) = nullptr;
  SizesResult (*sizes)(const std::filesystem::path& published,
                       const std::filesystem::path& sizedFolder) = nullptr;
};

inline constexpr const char* kStripModule = "libqp_pictures_strip.so";
inline constexpr const char* kSizesModule = "libqp_pictures_sizes.so";
inline constexpr const char* kEntry = "qp_pictures_module";

// For the tests: from now on the modules are looked for in `folder` alone
// (an empty path: where the program's libraries are), each loaded anew.
void LookIn(const std::filesystem::path& folder);

}  // namespace pictures::module

// Each module's one exported name.
extern "C" const pictures::module::Table* qp_pictures_module();
