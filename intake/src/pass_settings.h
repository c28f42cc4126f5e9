// What a pass reads of the settings: the window's controls it works with,
// and the values beyond them as start-up read them.
#pragma once

#include <filesystem>
#include <string>

#include "settings/form.h"
#include "settings/store.h"

namespace mailauth {
struct SenderCheckSettings;
}

namespace intake {

// The settings a pass works with, read from the controls and checked before
// any mail is touched: the three folders must be folders this account can
// read and write, the diary must have a path, and POP3SenderCheck and
// POP3AuthServID must make a check that can work. Raises SettingFault
// (faults.h).
struct PassSettings {
  std::filesystem::path mailFolder;       // BASP21TempDir
  std::filesystem::path unpackFolder;     // BASP21AttachFileTempDir
  std::filesystem::path publishedFolder;  // AttachFileDir
  std::string diary;                      // SaveXMLFile
  // The values beyond the window's, as start-up read them (Program::extra):
  // extra[settings::ExtraRow("POP3SenderCheck")].
  settings::ExtraSettings extra;
  static PassSettings Read(const settings::Form& form, const settings::ExtraSettings& extra);
};

// POP3SenderCheck and POP3AuthServID as the check of a listed sender takes
// them. PassSettings::Read raises the setting fault they may hold.
mailauth::SenderCheckSettings SenderCheckOf(const settings::ExtraSettings& extra);

}  // namespace intake
