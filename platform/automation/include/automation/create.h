// Creation of automation objects by ProgID.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "automation/object.h"

namespace automation {

// Creates an object by its ProgID (no case). The platform's own classes
// ("WScript.Shell", "Scripting.FileSystemObject", "Microsoft.XMLDom") are
// always there; every other class must be registered under HKCR, and its
// in-process server is loaded from the path recorded there. Each key is
// looked up in the hive of the current prefix first and then in the
// machine-wide registration, so that a class an installation registered
// for every account needs no registration of the account's own, and an
// account's own registration wins over it. Raises Error
// kCannotCreateObject with the reason when that fails.
ObjectPtr CreateObject(std::string_view progId);

// The folder of the machine-wide registration, a hive (hive.sqlite) that
// only an installation writes (`regsvr /m`) and every account reads:
// $QUILLPOST_MACHINE_PREFIX, else the installation's own state folder
// (/var/lib/quillpost3 for a package).
std::filesystem::path MachinePrefixFolder();

// For the platform's own class libraries: called from their load-time
// initialiser, so that CreateObject finds them once they are loaded.
void RegisterSystemClass(std::string_view progId, std::function<ObjectPtr()> factory);

}  // namespace automation
