// The settings of a pass, checked before any mail is touched: a folder that
// cannot be used is the setting's fault, not the mail's, and every mail
// waits where it is until it is mended.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pass.h"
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

}  // namespace

PassSettings PassSettings::Read(const settings::Form& form) {
  using namespace settings;
  PassSettings s;
  s.mailFolder = UsableFolder(form, box::BASP21TempDir, "BASP21TempDir");
  s.unpackFolder = UsableFolder(form, box::BASP21AttachFileTempDir, "BASP21AttachFileTempDir");
  s.publishedFolder = UsableFolder(form, box::AttachFileDir, "AttachFileDir");
  s.diary = form.Text(box::SaveXMLFile);
  if (s.diary.empty()) throw SettingFault("SaveXMLFile", "日記ファイルが指定されていません");
  return s;
}

}  // namespace intake
