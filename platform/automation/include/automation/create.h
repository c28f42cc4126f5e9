// Creation of automation objects by ProgID.
#pragma once

#include <functional>
#include <string_view>

#include "automation/object.h"

namespace automation {

// Creates an object by its ProgID (no case). The platform's own classes
// ("WScript.Shell", "Scripting.FileSystemObject", "Microsoft.XMLDom") are
// always there; every other class must be registered in the hive under
// HKCR, and its in-process server is loaded from the path recorded there.
// Raises Error kCannotCreateObject with the reason when that fails.
ObjectPtr CreateObject(std::string_view progId);

// For the platform's own class libraries: called from their load-time
// initialiser, so that CreateObject finds them once they are loaded.
void RegisterSystemClass(std::string_view progId, std::function<ObjectPtr()> factory);

}  // namespace automation
