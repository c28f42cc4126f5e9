// One libFuzzer target: the check named by QP_FUZZ_CHECK over every input.
// A promise that fails is reported and ends the run as a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzzchecks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzchecks::Check* check = [] {
    const fuzzchecks::Check* c = fuzzchecks::Find(QP_FUZZ_CHECK);
    if (!c) {
      std::fprintf(stderr, "no check named %s\n", QP_FUZZ_CHECK);
      std::abort();
    }
    return c;
  }();
  try {
    check->run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const fuzzchecks::Broken& e) {
    std::fprintf(stderr, "\n%s: %s\n", QP_FUZZ_CHECK, e.what());
    std::abort();
  }
  return 0;
}
