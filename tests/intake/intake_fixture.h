// A real installation for the intake tests: a prefix of its own with the
// library and the three components registered, the working folders of a
// diary site, settings written to the hive, and the program started over an
// in-memory form.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/object.h"
#include "intake/program.h"
#include "settings/memory_form.h"
#include "testsupport/prefix.h"

namespace intake_test {

namespace fs = std::filesystem;

// One field of an entry as the diary holds it.
struct Field {
  std::string name;
  std::string text;
  std::optional<std::string> originPath;
};
using Entry = std::vector<Field>;

// The text of the first field of that name, or nullopt.
std::optional<std::string> FieldText(const Entry& entry, const std::string& name);
std::vector<std::string> FieldNames(const Entry& entry);

// Reads the diary through "Microsoft.XMLDom"; fails the test when it does not load.
std::vector<Entry> ReadDiary(const fs::path& file);

struct Attachment {
  std::string name;
  std::string bytes;
  std::string type = "image/jpeg";
};

struct MailToBuild {
  std::string from = "writer@example.com";
  std::string subject = "test";
  std::string body = "hello\r\n";
  std::vector<Attachment> attachments;
  std::vector<std::string> extraHeaders;  // whole lines without CR LF
  std::string messageId;                  // made up when empty
};
// A MIME mail with CR LF line ends.
std::string MakeMail(const MailToBuild& wanted);

// The real mail component, with items ("file:<path>", "<name>:<value>")
// added to what ReadMail gives (for the mail file of that name only, or for
// every mail): what a forged mail would make of a component that let header
// fields pose as items, or of one that lists names no mail header has.
class ForgingComponent : public automation::Dispatch {
 public:
  explicit ForgingComponent(std::vector<std::string> forged, std::string onlyFor = {});
  std::string TypeName() const override { return "ForgingComponent"; }

 private:
  std::vector<std::string> forged_;
  std::string onlyFor_;
};

class Site : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a setting to the hive (before StartProgram) ...
  void Setting(const std::string& name, const std::string& value);
  std::string StoredSetting(const std::string& name);
  // ... and runs the Load event over a fresh form.
  void StartProgram();

  // A mail file in the mail folder; gives its path.
  std::string PutMail(const std::string& name, const std::string& bytes);
  automation::Variant Batch(const std::vector<std::string>& paths);
  // ImportMail with new components, as a pass would call it; or with the
  // given mail component.
  bool Import(const std::vector<std::string>& paths);
  bool Import(const std::vector<std::string>& paths, automation::Object& mailComponent);

  std::vector<std::string> FilesIn(const fs::path& folder) const;  // names, sorted

  testsupport::TempPrefix prefix_;
  testsupport::TempDir root_{"qp-site"};
  fs::path mailDir_, attachTemp_, attachDir_, diary_, feed_;
  // The program's seams; StartProgram passes them on, so a test may set
  // them before or after it starts the program.
  intake::PassHooks hooks_;
  std::unique_ptr<settings::MemoryForm> form_;
  std::unique_ptr<intake::Program> program_;
};

}  // namespace intake_test
