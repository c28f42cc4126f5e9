#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "automation/create.h"
#include "testsupport/prefix.h"

namespace {

constexpr const char* kAppText = "Quill0post";

// Every test keeps its key in a folder of its own, never in the account's
// real data folder.
class KeyHome {
 public:
  KeyHome() : dir_("qp-sealkey") {
    const char* old = std::getenv("XDG_DATA_HOME");
    had_ = old != nullptr;
    if (old) previous_ = old;
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }
  ~KeyHome() {
    if (had_)
      setenv("XDG_DATA_HOME", previous_.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::path folder() const { return dir_.path() / "sealbox"; }

 private:
  testsupport::TempDir dir_;
  std::string previous_;
  bool had_ = false;
};

TEST(SealboxServer, RegistersAndIsCreatedByProgId) {
  testsupport::TempPrefix prefix;
  KeyHome home;
  EXPECT_THROW(automation::CreateObject("Sealbox.Encrypt"), automation::Error);
  ASSERT_TRUE(testsupport::RegisterServer("libsealbox.so"));
  auto box = automation::CreateObject("sealbox.encrypt");
  ASSERT_TRUE(box);
  const std::string sealed = box->Call("Encrypt", {"secret", kAppText}).ToText();
  EXPECT_EQ(sealed.rfind("SB1:", 0), 0u);
  EXPECT_EQ(box->Call("Decrypt", {sealed, kAppText}).ToText(), "secret");
  ASSERT_TRUE(testsupport::UnregisterServer("libsealbox.so"));
  EXPECT_THROW(automation::CreateObject("Sealbox.Encrypt"), automation::Error);
}

}  // namespace
