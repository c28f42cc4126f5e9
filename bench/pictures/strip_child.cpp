// The stripping side of pictures_bench: a program that only strips, as cp
// only copies, so that a round measures the work and not the loading of
// libvips, which stripping never calls (its module loads exiv2 and libheif
// and no more).
#include <cstdio>

#include "pictures/pictures.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const pictures::StripResult r = pictures::StripMetadata(argv[i]);
    if (r.outcome != pictures::Stripped::kRemoved) {
      std::fprintf(stderr, "strip %s: %s\n", argv[i], r.detail.c_str());
      return 1;
    }
  }
  return 0;
}
