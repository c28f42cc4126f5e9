/*
 * Builds test mails, runs them through the import of a registered installation and reads the
 * resulting diary back for checks. SetUp registers the servers, makes the folders and writes the
 * settings, which StartProgram then loads. MakeMail gives the bytes that PutMail stores in the
 * mail folder, and Import hands the stored paths to the running program as one batch. StartProgram
 * has to come before Import, which uses the program without checking that it exists.
 */
#include "intake_fixture.h"

#include <unistd.h>

#include <algorithm>

#include "automation/create.h"
#include "registry/shell.h"

namespace intake_test {

using automation::Variant;

// A field that is present but empty gives an empty string, so a test can tell it from a missing
// one.
std::optional<std::string> FieldText(const Entry& entry, const std::string& name) {
  for (const auto& f : entry)
    if (f.name == name) return f.text;
  return std::nullopt;
}

// Keeps diary order and repeated names, so a test can check both.
std::vector<std::string> FieldNames(const Entry& entry) {
  std::vector<std::string> names;
  for (const auto& f : entry) names.push_back(f.name);
  return names;
}

std::vector<Entry> ReadDiary(const fs::path& file) {
  auto doc = automation::CreateObject("Microsoft.XMLDom");
  // With async off, Load returns only after parsing, so its result and the document element can be
  // used at once.
  doc->Put("async", Variant(false));
  std::vector<Entry> entries;
  const bool loaded = doc->Call("Load", {Variant(file.string())}).ToBool();
  // An ASSERT would not compile in a function that returns a value, hence EXPECT and a return of
  // its own.
  EXPECT_TRUE(loaded) << file << " does not load";
  if (!loaded) return entries;
  auto root = doc->Get("documentElement").AsObject();
  auto kids = root->Get("childNodes").AsObject();
  const int32_t n = kids->Get("length").ToInt32();
  for (int32_t i = 0; i < n; ++i) {
    auto e = kids->Call("item", {Variant(i)}).AsObject();
    EXPECT_EQ(e->Get("nodeName").ToText(), "MailMessage");
    Entry entry;
    auto fields = e->Get("childNodes").AsObject();
    const int32_t m = fields->Get("length").ToInt32();
    for (int32_t j = 0; j < m; ++j) {
      auto f = fields->Call("item", {Variant(j)}).AsObject();
      Field field;
      field.name = f->Get("nodeName").ToText();
      // An empty element has no first child, and its text stays empty. Only the first child node
      // is read.
      auto first = f->Get("firstChild");
      if (first.IsObject()) field.text = first.AsObject()->Get("nodeValue").ToText();
      auto origin = f->Call("getAttribute", {Variant("originPath")});
      if (origin.IsText()) field.originPath = origin.AsText();
      entry.push_back(std::move(field));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Shared by all tests in the process; it advances only when a Message-ID is made up.
int mailCounter = 0;

}  // namespace

std::string MakeMail(const MailToBuild& wanted) {
  std::string id = wanted.messageId.empty() ? "<m" + std::to_string(++mailCounter) + "." +
                                                  std::to_string(::getpid()) + "@test.example>"
                                            : wanted.messageId;
  std::string m = "From: " + wanted.from +
                  "\r\nTo: diary@example.com\r\nSubject: " + wanted.subject +
                  "\r\nDate: Fri, 10 Oct 2008 21:05:33 +0900\r\nMessage-ID: " + id + "\r\n";
  for (const auto& h : wanted.extraHeaders) m += h + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  if (wanted.attachments.empty()) {
    m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += wanted.body;
    return m;
  }
  // The equals signs in the boundary are why the header has to quote it.
  const std::string boundary = "=-=boundary-" + std::to_string(mailCounter);
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  // The line break added after the body belongs to the next boundary, so the part's content is
  // exactly the wanted body.
  m += "--" + boundary +
       "\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: 8bit\r\n\r\n" +
       wanted.body + "\r\n";
  for (const auto& a : wanted.attachments) {
    std::string quoted;  // a quoted-string: backslashes and quotes escaped
    for (char c : a.name) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    m += "--" + boundary + "\r\nContent-Type: " + a.type +
         "\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" +
         quoted + "\"\r\n\r\n" + testsupport::Base64Lines(a.bytes);
  }
  m += "--" + boundary + "--\r\n";
  return m;
}

ForgingComponent::ForgingComponent(std::vector<std::string> forged, std::string onlyFor)
    : forged_(std::move(forged)), onlyFor_(std::move(onlyFor)) {
  Method("ReadMail", [this](const Args& a) -> Variant {
    auto real = automation::CreateObject("basp21");
    Variant items = real->Call("ReadMail", {a[0], a[1], a[2]});
    // Compares the file name alone, without its folder; mails that don't match keep the real
    // result.
    if (!onlyFor_.empty() && fs::path(a.Text(0)).filename() != onlyFor_) return items;
    automation::Array out = items.AsArray();
    // Forged items go after the real ones.
    for (const auto& item : forged_) out.emplace_back(item);
    return Variant(std::move(out));
  });
  Method("ReadHeader", [](const Args& a) -> Variant {
    return automation::CreateObject("basp21")->Call("ReadHeader", {a[0]});
  });
}

void Site::SetUp() {
  for (const char* lib :
       {"libQuillpostDLL.so", "libbasp21.so", "libletterwise.so", "libsealbox.so"})
    ASSERT_TRUE(testsupport::RegisterServer(lib)) << lib;
  mailDir_ = root_ / "mail";
  attachTemp_ = root_ / "unpack";
  attachDir_ = root_ / "site" / "pictures";
  diary_ = root_ / "site" / "diary.xml";
  feed_ = root_ / "site" / "rss.xml";
  // Making the pictures folder also makes its parent, where the diary and the feed are to be
  // saved.
  for (const auto& d : {mailDir_, attachTemp_, attachDir_}) fs::create_directories(d);
  Setting("BASP21TempDir", mailDir_.string());
  Setting("BASP21AttachFileTempDir", attachTemp_.string());
  Setting("AttachFileDir", attachDir_.string());
  Setting("SaveXMLFile", diary_.string());
  Setting("RSSSavePath", feed_.string());
  Setting("WebURL", "http://diary.example/display.asp");
  Setting("thisisTitle", "テスト日記");
  Setting("AttachFileID", "0");
  Setting("preHeaderName", "M_");
}

void Site::TearDown() {
  // The program was built on a reference to the form, so it goes first.
  program_.reset();
  form_.reset();
}

void Site::Setting(const std::string& name, const std::string& value) {
  registry::RegWrite("HKLM\\Software\\Quillpost3\\" + name, Variant(value), "REG_SZ");
}

std::string Site::StoredSetting(const std::string& name) {
  return registry::RegRead("HKLM\\Software\\Quillpost3\\" + name).ToText();
}

void Site::StartProgram() {
  program_.reset();
  form_ = std::make_unique<settings::MemoryForm>();
  // The lambdas look hooks_ up at each call, which lets a test change it later; an empty
  // std::function would throw if called, hence the checks.
  intake::PassHooks forward{[this](int batch) {
                              if (hooks_.afterBatch) hooks_.afterBatch(batch);
                            },
                            [this](intake::BatchPoint point) {
                              if (hooks_.atBatchPoint) hooks_.atBatchPoint(point);
                            }};
  program_ = std::make_unique<intake::Program>(*form_, std::move(forward));
  try {
    program_->Load();
  } catch (const settings::ProgramEnded&) {
    // FAIL leaves only this method; the calling test goes on unless it checks for the failure.
    FAIL() << "start-up ended the program";
  }
}

std::string Site::PutMail(const std::string& name, const std::string& bytes) {
  fs::path p = mailDir_ / name;
  testsupport::WriteFile(p, bytes);
  return p.string();
}

Variant Site::Batch(const std::vector<std::string>& paths) {
  automation::Array a;
  for (const auto& p : paths) a.push_back(Variant(p));
  return Variant(std::move(a));
}

bool Site::Import(const std::vector<std::string>& paths) {
  // The temporary component lives until the end of this full expression, so the reference stays
  // valid throughout the import.
  return Import(paths, *automation::CreateObject("basp21"));
}

bool Site::Import(const std::vector<std::string>& paths, automation::Object& mailComponent) {
  auto library = automation::CreateObject("QuillpostDLL.ActiveX");
  return program_->ImportMail(mailComponent, *library, Batch(paths));
}

std::vector<std::string> Site::FilesIn(const fs::path& folder) const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty list instead of an
  // exception. Subfolders are listed too.
  for (const auto& e : fs::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting makes comparisons repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace intake_test
