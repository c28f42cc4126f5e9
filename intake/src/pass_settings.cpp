// The settings of a pass, checked before any mail is touched: a folder that
// cannot be used is the setting's fault, not the mail's, and every mail
// waits where it is until it is mended.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "faults.h"
#include "mailauth/authentication.h"
#include "pass_settings.h"
#include "settings/settings.h"

namespace intake {
namespace fs = std::filesystem;

namespace {

fs::path UsableFolder(const settings::Form& form, int box, std::string_view name) {
  const std::string path = form.Text(box);
  if (path.empty()) throw SettingFault(name, "フォルダーが指定されていません");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw SettingFault(name, "「" + path + "」がありません (" + std::strerror(errno) + ")");
  if (!S_ISDIR(st.st_mode)) throw SettingFault(name, "「" + path + "」はフォルダーではありません");
  if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0)
    throw SettingFault(name, "「" + path + "」に読み書きできません (" + std::strerror(errno) + ")");
  return path;
}

// The mail folder holds waiting mails and failed/ (whole mails, with other
// people's addresses, and why they failed), the unpacking folder names as
// they came: neither may be served, so neither may be the published folder,
// lie inside it or hold it. Links are resolved, so that two names of one
// folder count as one.
void KeepOutOfPublished(const fs::path& working, std::string_view name, const fs::path& published) {
  std::error_code ec;
  const fs::path w = fs::canonical(working, ec);
  if (ec)
    throw SettingFault(name, "「" + working.string() + "」をたどれません (" + ec.message() + ")");
  const fs::path p = fs::canonical(published, ec);
  if (ec)
    throw SettingFault("AttachFileDir",
                       "「" + published.string() + "」をたどれません (" + ec.message() + ")");
  const auto within = [](const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
      if (i == inner.end() || *i != *o) return false;
    return true;
  };
  const std::string where =
      "「" + working.string() + "」は公開フォルダー AttachFileDir「" + published.string() + "」";
  if (w == p) throw SettingFault(name, where + "と同じです。公開されないフォルダーにしてください");
  if (within(w, p))
    throw SettingFault(name, where + "の中にあります。公開されないフォルダーにしてください");
  if (within(p, w))
    throw SettingFault(name, where + "を含んでいます。公開されないフォルダーにしてください");
}

}  // namespace

PassSettings PassSettings::Read(const settings::Form& form, const settings::ExtraSettings& extra) {
  using namespace settings;
  PassSettings s;
  s.mailFolder = UsableFolder(form, box::BASP21TempDir, "BASP21TempDir");
  s.unpackFolder = UsableFolder(form, box::BASP21AttachFileTempDir, "BASP21AttachFileTempDir");
  s.publishedFolder = UsableFolder(form, box::AttachFileDir, "AttachFileDir");
  KeepOutOfPublished(s.mailFolder, "BASP21TempDir", s.publishedFolder);
  KeepOutOfPublished(s.unpackFolder, "BASP21AttachFileTempDir", s.publishedFolder);
  s.diary = form.Text(box::SaveXMLFile);
  if (s.diary.empty()) throw SettingFault("SaveXMLFile", "日記ファイルが指定されていません");
  s.extra = extra;
  // A sender check that cannot work is named before any mail is judged by
  // it.
  if (auto fault = mailauth::SenderCheckFault(SenderCheckOf(extra)))
    throw SettingFault(fault->setting, fault->reason);
  return s;
}

mailauth::SenderCheckSettings SenderCheckOf(const settings::ExtraSettings& extra) {
  return {extra[settings::ExtraRow("POP3SenderCheck")].text,
          extra[settings::ExtraRow("POP3AuthServID")].text};
}

}  // namespace intake
