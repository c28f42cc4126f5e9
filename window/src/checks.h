// The field checks and path drops of the settings window, over the abstract
// controls: nothing here knows Qt, so the rules read the same as the form's
// design and the window only decides when they run.
#pragma once

#include <string>
#include <vector>

#include "intake/program.h"
#include "settings/form.h"

namespace window {

// The check of one box (the port, the interval, the title, the URL, the
// comment size, the notice interval, the User-Agent check); other boxes are
// left alone. A text that is not acceptable is replaced silently by the
// box's default.
void CheckField(settings::Form& form, int box);

// The text a dropped path puts into its box: "/" appended for a folder, then
// every "//" collapsed to "/" in one scan from the left.
std::string DroppedPathText(const std::string& path, bool isFolder);

// Takes the first dropped path; when it names an existing item of the
// expected kind, puts DroppedPathText into the box. An empty path changes
// nothing; a missing item ends the program through CheckPathExists.
void AcceptDroppedPath(intake::Program& program, settings::Form& form, int box,
                       const std::vector<std::string>& droppedPaths, bool isFolder);

}  // namespace window
