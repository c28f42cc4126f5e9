// The published pictures' work on a phone's photo, against references
// measured in the same run, the median of paired, interleaved rounds with
// min and max:
//
// - stripping a 12 MP JPEG (its location, thumbnail and the rest) against
//   `cp` of it and `sync` of the copy: goal <= 1.5x. Each side handles the
//   same sixteen copies of the photo in one run (cp all of them, then sync;
//   pictures_bench_strip, a program that only strips), so that the figure is
//   the cost of a picture: a pass or quillpost3-pictures starts once for all
//   its pictures;
// - making both web sizes against vipsthumbnail making the same two, and
//   against ImageMagick's `convert -resize` making the same two, each run
//   once a copy as its command makes one: goals <= 1.1x and <= 0.2x;
// - the peak memory of making both of a 50 MP photo, baseline and
//   progressive: goal <= 100 MiB.
//
// Each contender is a process of its own (pictures_bench_strip and
// pictures_bench_sizes do only our work), its time from its start to its exit and its peak its own
// maximum resident size. The photos are drawn here: soft shapes, a fine
// texture and noise, about as large as a phone's JPEG of the same size.
//
//   pictures_bench     3 rounds (ctest runs this)
//   QUILLPOST_BENCH_FULL=1 pictures_bench     9 rounds
#include <vips/vips.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.h"
#include "pictures/pictures.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCopies = 16;

// The scene: soft shapes of some hundred pixels, a fine texture and sensor
// noise in the brightness, and slow shifts of colour, as in a photo, whose
// colour changes far more slowly than its detail.
VipsImage* Layer(int width, int height, int cell, int seed, double scale, double offset) {
  VipsImage *field = nullptr, *out = nullptr;
  if (vips_perlin(&field, width, height, "cell_size", cell, "seed", seed, nullptr) == 0)
    vips_linear1(field, &out, scale, offset, nullptr);
  if (field) g_object_unref(field);
  return out;
}

bool WritePhoto(const fs::path& file, int width, int height) {
  // Every image made here, released at the end.
  std::vector<VipsImage*> made;
  auto held = [&](VipsImage* i) {
    made.push_back(i);
    return i;
  };
  VipsImage* shapes = held(Layer(width, height, 400, 1, 80, 128));
  VipsImage* texture = held(Layer(width, height, 24, 2, 40, 0));
  VipsImage* warm = held(Layer(width, height, 900, 3, 30, 0));
  VipsImage* cool = held(Layer(width, height, 700, 4, 30, 0));
  VipsImage *noise = nullptr, *a = nullptr, *light = nullptr, *r = nullptr, *b = nullptr,
            *rgb = nullptr, *bytes = nullptr, *srgb = nullptr;
  bool ok = shapes && texture && warm && cool &&
            vips_gaussnoise(&noise, width, height, "sigma", 6.0, "mean", 0.0, nullptr) == 0 &&
            held(noise) && vips_add(shapes, texture, &a, nullptr) == 0 && held(a) &&
            vips_add(a, noise, &light, nullptr) == 0 && held(light) &&
            vips_add(light, warm, &r, nullptr) == 0 && held(r) &&
            vips_add(light, cool, &b, nullptr) == 0 && held(b);
  if (ok) {
    VipsImage* bands[3] = {r, light, b};
    ok = vips_bandjoin(bands, &rgb, 3, nullptr) == 0 && held(rgb) &&
         vips_cast_uchar(rgb, &bytes, nullptr) == 0 && held(bytes) &&
         vips_copy(bytes, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
         held(srgb) && vips_jpegsave(srgb, file.c_str(), "Q", 92, nullptr) == 0;
  }
  for (VipsImage* i : made)
    if (i) g_object_unref(i);
  if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), vips_error_buffer());
  return ok;
}

// ImageMagick's own convert, where Debian puts it.
std::string Convert() { return fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert"; }

double MB(const fs::path& file) { return static_cast<double>(fs::file_size(file)) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  bench::StartLauncher();
  if (vips_init(argv[0]) != 0) return 1;
  char pattern[] = "/tmp/qp-pictures-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string stripper = (fs::path(self).parent_path() / "pictures_bench_strip").string();
  const std::string sizer = (fs::path(self).parent_path() / "pictures_bench_sizes").string();
  const int rounds = bench::Rounds(3, 9);
  bool failed = false, allMet = true;

  // The 12 MP photo, with what a phone writes into it.
  const fs::path photo = dir / "photo.jpg", thumb = dir / "photo-thumb.jpg";
  if (!WritePhoto(photo, 4000, 3000) || !WritePhoto(thumb, 160, 120)) return 1;
  const std::vector<std::string> metadata = {"exiv2",
                                             "-M",
                                             "set Exif.GPSInfo.GPSLatitude 35/1 0/1 4/1",
                                             "-M",
                                             "set Exif.GPSInfo.GPSLatitudeRef N",
                                             "-M",
                                             "set Exif.Photo.BodySerialNumber 4411",
                                             "-M",
                                             "set Exif.Image.Orientation 6",
                                             "-M",
                                             "set Exif.Photo.DateTimeOriginal 2024:05:01 10:20:30",
                                             "-M",
                                             "set Xmp.photoshop.City Kyoto",
                                             photo.string()};
  if (!bench::RunChild(metadata).ok || !bench::RunChild({"exiv2", "-it", photo.string()}).ok) {
    std::fprintf(stderr, "exiv2 cannot write the photo's metadata\n");
    return 1;
  }
  std::printf(
      "A 12 MP JPEG of %.1f MB with its location and thumbnail; the median of %d paired "
      "rounds\n",
      MB(photo), rounds);

  // Sixteen fresh copies for each side of a round.
  const fs::path work = dir / "work", copies = dir / "copies";
  std::vector<std::string> files;
  for (int i = 0; i < kCopies; ++i)
    files.push_back((work / (std::to_string(i) + ".photo.jpg")).string());
  auto fresh = [](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  };
  auto publish = [&] {
    fresh(work);
    for (const std::string& f : files) fs::copy_file(photo, f);
  };
  std::vector<std::string> cp = {
      "sh", "-c",
      "cp -- \"$@\" '" + copies.string() + "' && cd '" + copies.string() + "' && sync -- *", "sh"};
  cp.insert(cp.end(), files.begin(), files.end());
  std::vector<std::string> strip = {stripper};
  strip.insert(strip.end(), files.begin(), files.end());
  const bench::Paired stripping = bench::RunPaired(rounds,
                                                   {[&] {
                                                      publish();
                                                      fresh(copies);
                                                    },
                                                    cp},
                                                   {publish, strip});
  if (!stripping.ok) failed = true;
  std::printf("stripping %d copies: %.3f s, %.1f MiB peak (cp and sync of them: %.3f s)\n", kCopies,
              stripping.SecondsB().median, stripping.PeakB().median, stripping.SecondsA().median);
  allMet &= bench::PrintGoal("strip a 12 MP JPEG / cp and sync of it", stripping.Ratio(), 1.5);

  // Both sizes of the stripped photo, each contender into a folder of its
  // own that starts empty; the same quality, progressive, no metadata.
  const std::string source = files[1];
  const fs::path sized = dir / "sized", theirs = dir / "theirs";
  const std::string saved = "[Q=80,interlace,strip,optimize_coding]";
  const std::vector<std::string> vipsthumbnail = {"sh", "-c",
                                                  "vipsthumbnail \"$0\" -s 1600 -o \"$1/a.jpg" +
                                                      saved + "\" && vipsthumbnail \"$0\" -s 480 " +
                                                      "-o \"$1/b.jpg" + saved + "\"",
                                                  source, theirs.string()};
  const std::string magickOptions =
      " -auto-orient -strip -colorspace sRGB -quality 80 -interlace JPEG ";
  const std::vector<std::string> magick = {
      "sh",
      "-c",
      "\"$2\" \"$0\"" + magickOptions + "-resize '1600x1600>' \"$1/a.jpg\" && \"$2\" \"$0\"" +
          magickOptions + "-resize '480x480>' \"$1/b.jpg\"",
      source,
      theirs.string(),
      Convert()};
  const bench::Contender ours{[&] { fresh(sized); }, {sizer, source, sized.string()}};
  const bench::Paired againstVips =
      bench::RunPaired(rounds, {[&] { fresh(theirs); }, vipsthumbnail}, ours);
  const bench::Paired againstMagick =
      bench::RunPaired(rounds, {[&] { fresh(theirs); }, magick}, ours);
  if (!againstVips.ok || !againstMagick.ok) failed = true;
  std::printf(
      "both sizes: %.3f s, %.1f MiB peak (vipsthumbnail, twice: %.3f s; convert, twice: %.3f s)\n",
      againstVips.SecondsB().median, againstVips.PeakB().median, againstVips.SecondsA().median,
      againstMagick.SecondsA().median);
  allMet &= bench::PrintGoal("both sizes / vipsthumbnail making the two", againstVips.Ratio(), 1.1);
  allMet &=
      bench::PrintGoal("both sizes / convert -resize making the two", againstMagick.Ratio(), 0.2);
  // For the record, not a goal: convert making both from one reading of the
  // photo (its clone of the decoded picture), the quickest way it has.
  const std::vector<std::string> magickOnce = {Convert(),
                                               source,
                                               "-auto-orient",
                                               "-strip",
                                               "-colorspace",
                                               "sRGB",
                                               "-quality",
                                               "80",
                                               "-interlace",
                                               "JPEG",
                                               "(",
                                               "+clone",
                                               "-resize",
                                               "480x480>",
                                               "-write",
                                               (theirs / "b.jpg").string(),
                                               "+delete",
                                               ")",
                                               "-resize",
                                               "1600x1600>",
                                               (theirs / "a.jpg").string()};
  const bench::Paired againstMagickOnce =
      bench::RunPaired(rounds, {[&] { fresh(theirs); }, magickOnce}, ours);
  if (!againstMagickOnce.ok) failed = true;
  const bench::Figure once = againstMagickOnce.Ratio();
  std::printf("  (convert making both in one run: %.3f s; ours %.2fx of it, min %.2f, max %.2f)\n",
              againstMagickOnce.SecondsA().median, once.median, once.min, once.max);

  // The peak of a 50 MP photo, the largest that gets copies.
  const fs::path large = dir / "13.large.jpg";
  if (!WritePhoto(large, 8660, 5773)) return 1;
  const bench::Paired peak = bench::RunPaired(
      1,
      {[&] { fresh(theirs); },
       {"vipsthumbnail", large.string(), "-s", "1600", "-o", (theirs / "a.jpg").string() + saved}},
      {[&] { fresh(sized); }, {sizer, large.string(), sized.string()}});
  if (!peak.ok) failed = true;
  std::printf(
      "50 MP, %.1f MB: both sizes %.3f s (vipsthumbnail, the large one: %.3f s, %.1f MiB)\n",
      MB(large), peak.SecondsB().median, peak.SecondsA().median,
      peak.a.empty() ? 0.0 : peak.a[0].peakMiB);
  allMet &= bench::PrintGoal("peak memory, both sizes of 50 MP", peak.PeakB(), 100, " MiB");
  // The same photo saved progressive: a progressive JPEG's decoder holds
  // every coefficient of the picture, whatever it shrinks to.
  const fs::path progressive = dir / "14.progressive.jpg";
  VipsImage* again = vips_image_new_from_file(large.c_str(), nullptr);
  const bool written =
      again && vips_jpegsave(again, progressive.c_str(), "Q", 92, "interlace", TRUE, nullptr) == 0;
  if (again) g_object_unref(again);
  if (!written) return 1;
  const bench::Paired peakProgressive =
      bench::RunPaired(1,
                       {[&] { fresh(theirs); },
                        {"vipsthumbnail", progressive.string(), "-s", "1600", "-o",
                         (theirs / "a.jpg").string() + saved}},
                       {[&] { fresh(sized); }, {sizer, progressive.string(), sized.string()}});
  if (!peakProgressive.ok) failed = true;
  std::printf(
      "50 MP progressive, %.1f MB: both sizes %.3f s (vipsthumbnail, the large one: %.1f MiB)\n",
      MB(progressive), peakProgressive.SecondsB().median,
      peakProgressive.a.empty() ? 0.0 : peakProgressive.a[0].peakMiB);
  allMet &= bench::PrintGoal("peak memory, both sizes of 50 MP progressive",
                             peakProgressive.PeakB(), 100, " MiB");
  return bench::Finish(allMet, failed, dir);
}
