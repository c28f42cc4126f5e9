// The sizing side of pictures_bench: a program that only makes the web
// sizes of the pictures it is given, as vipsthumbnail only makes thumbnails,
// so that a round measures that work and not the loading of exiv2 and
// libheif, which sizing never calls.
#include <cstdio>

#include "pictures/pictures.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pictures_bench_sizes PICTURE SIZED-FOLDER\n");
    return 2;
  }
  const pictures::SizesResult r = pictures::MakeWebSizes(argv[1], argv[2]);
  if (r.outcome == pictures::Sized::kMade) return 0;
  std::fprintf(stderr, "sizes %s: %s\n", argv[1], r.detail.c_str());
  return 1;
}
