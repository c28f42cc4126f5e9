// What the demo's month page costs a phone in pictures: the demo's sample
// mails (dist/demo/mails) delivered to a real Dovecot, one pass of the
// program over them (this program again, with --pass), the page served by
// lighttpd with its configuration from dist/ and loaded by headless
// Chromium in a window 390 pixels wide. The pictures' bytes the server sent
// (its access log, lighttpd's %b) against the bytes of the originals the
// page links: goal <= 15%.
//
// The figure is the demo's: one phone photo of 12 MP (about 1.5 MB, most
// of the originals' bytes) and three small pictures of 360 x 240, smaller
// than either web size, whose copies are the same size re-encoded and save
// only what the encoding gives. Headless Chromium lays out a window no
// narrower than 500 pixels; the page's column is that wide, so the browser
// takes the 1,600 copies (as a phone of 390 points at twice or three times
// the pixels would).
//
//   demo_page_bench          (ctest runs this; there is no longer form)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "measure.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"
#include "testsupport/program.h"
#include "web_site.h"

namespace {

namespace fs = std::filesystem;

int RunPass() {
  return testsupport::RunAfterLoad([](settings::MemoryForm& form, intake::Program& program) {
    program.CheckMail();
    std::cerr << form.LabelCaption(16) << std::endl;
    return 0;
  });
}

bool HaveProgram(const std::string& name) {
  return testsupport::RunCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--pass") == 0) return RunPass();
  for (const char* program : {"chromium", "lighttpd"})
    if (!HaveProgram(program)) {
      std::printf("demo page: skipped, %s is not installed\n", program);
      return 0;
    }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testsupport::TempDataHome data;
  webtest::WebSite site;
  for (const char* lib :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"})
    if (!testsupport::RegisterServer(lib)) {
      std::fprintf(stderr, "cannot register %s\n", lib);
      return 1;
    }
  testsupport::Dovecot server;
  server.UseCaBundle();
  const fs::path mail = site.root() / "mail", unpack = site.root() / "unpack";
  fs::create_directories(mail);
  fs::create_directories(unpack);
  site.Setting("POP3ServerHost", server.address());
  site.Setting("POP3ServerPort", std::to_string(server.pop3Port()));
  site.Setting("POP3ServerUserName", server.user());
  site.Setting("POP3ServerPassword", server.password());
  site.Setting("POP3ServerPasswordFlg", "0");
  site.Setting("BASP21TempDir", mail.string());
  site.Setting("BASP21AttachFileTempDir", unpack.string());
  site.Setting("POP3AllowMailAddress", "writer@example.jp");
  site.Setting("AttachFileID", "1");
  site.Setting("preHeaderName", "M_");
  std::vector<fs::path> mails;
  for (const auto& e : fs::directory_iterator(fs::path(QP_SOURCE_DIR) / "dist/demo/mails"))
    if (e.path().extension() == ".eml") mails.push_back(e.path());
  std::sort(mails.begin(), mails.end());
  for (const fs::path& m : mails) server.Deliver(testsupport::ReadFile(m));

  const auto pass = testsupport::RunCommand("'" + self + "' --pass 2>&1");
  if (pass.status != 0) {
    std::fprintf(stderr, "the pass failed:\n%s\n", pass.out.c_str());
    return 1;
  }
  // The originals, and whether the pass gave them their copies.
  double originals = 0;
  int published = 0;
  for (const auto& e : fs::directory_iterator(site.files()))
    if (e.is_regular_file()) {
      originals += static_cast<double>(e.file_size());
      ++published;
    }
  if (published == 0) {
    std::fprintf(stderr, "the pass published no picture:\n%s\n", pass.out.c_str());
    return 1;
  }

  site.StartServer();
  const webtest::BrowserRun run =
      webtest::Chromium({"--window-size=390,844", "--dump-dom", site.PageUrl()});
  site.StopServer();
  if (run.status != 0) {
    std::fprintf(stderr, "chromium failed: %s\n", run.out.c_str());
    return 1;
  }
  // Each original must be linked from the page, or the sum is of another
  // page than the one read.
  int linked = 0;
  for (size_t at = 0;
       (at = run.out.find("href=\"" + site.Url("/Quillpost3/files/"), at)) != std::string::npos;
       ++at)
    ++linked;

  double fetched = 0;
  std::printf("The demo's month page in Chromium at 390 x 844: the pictures fetched\n");
  for (const std::string& line : site.AccessLog()) {
    // "<status> <bytes> <path>"
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string path = line.substr(b + 1);
    if (path.rfind("/Quillpost3/files/", 0) != 0) continue;
    const double bytes = std::atof(line.substr(a + 1, b - a - 1).c_str());
    fetched += bytes;
    std::printf("  %s  %.0f bytes\n", path.c_str(), bytes);
  }
  std::printf("%.0f bytes of pictures fetched; the %d originals linked (%d links): %.0f bytes\n",
              fetched, published, linked, originals);
  const double percent = 100 * fetched / originals;
  const bool met =
      bench::PrintGoal("pictures fetched / originals linked", {percent, percent, percent}, 15, "%");
  const bool failed = linked < published;
  if (failed) std::fprintf(stderr, "the page links fewer originals than were published\n");
  return bench::Finish(met, failed);
}
