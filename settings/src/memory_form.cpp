/*
 * Holds the controls in arrays indexed by the control number itself, so slot 0 of each array stays
 * unused. The constructor copies texts and captions from the design tables, while Tags are looked
 * up there at each call and cannot be changed. Accessors that take a control number pass it
 * through Index first, which turns a bad number into an exception instead of an access outside the
 * array.
 */
#include "settings/memory_form.h"

#include <stdexcept>

namespace settings {
namespace {

// A control number outside the window is a fault of the caller, not a
// setting: say which one.
size_t Index(int n, int count, const char* kind) {
  // Numbers start at 1, so 0 is refused although the arrays have a slot for it. With 28 labels,
  // asking for number 29 throws "Form1 has no Label29".
  if (n < 1 || n > count)
    throw std::out_of_range(std::string("Form1 has no ") + kind + std::to_string(n));
  return static_cast<size_t>(n);
}

}  // namespace

MemoryForm::MemoryForm() {
  for (int n = 1; n <= design::kTextBoxes; ++n)
    text_[n] = std::string(design::kTextBox[n].initialText);
  for (int n = 1; n <= design::kLabels; ++n) caption_[n] = std::string(design::kLabel[n].caption);
  for (int n = 1; n <= design::kCommands; ++n)
    command_[n] = std::string(design::kCommandCaption[n]);
}

std::string MemoryForm::Text(int n) const { return text_[Index(n, design::kTextBoxes, "Text")]; }
void MemoryForm::SetText(int n, const std::string& text) {
  text_[Index(n, design::kTextBoxes, "Text")] = text;
}
std::string MemoryForm::Tag(int n) const {
  return std::string(design::kTextBox[Index(n, design::kTextBoxes, "Text")].tag);
}

bool MemoryForm::Checked(int n) const { return checked_[Index(n, design::kCheckBoxes, "Check")]; }
void MemoryForm::SetChecked(int n, bool checked) {
  checked_[Index(n, design::kCheckBoxes, "Check")] = checked;
}

std::string MemoryForm::LabelCaption(int n) const {
  return caption_[Index(n, design::kLabels, "Label")];
}
void MemoryForm::SetLabelCaption(int n, const std::string& caption) {
  caption_[Index(n, design::kLabels, "Label")] = caption;
  // A tooltip belongs to the caption it was set for: a longer text must be set after the caption,
  // or it is lost here.
  toolTip_[Index(n, design::kLabels, "Label")].clear();
}
std::string MemoryForm::LabelTag(int n) const {
  return std::string(design::kLabel[Index(n, design::kLabels, "Label")].tag);
}

std::string MemoryForm::LabelToolTip(int n) const {
  return toolTip_[Index(n, design::kLabels, "Label")];
}
void MemoryForm::SetLabelToolTip(int n, const std::string& text) {
  toolTip_[Index(n, design::kLabels, "Label")] = text;
}

std::string MemoryForm::CommandCaption(int n) const {
  return command_[Index(n, design::kCommands, "Command")];
}
void MemoryForm::SetCommandCaption(int n, const std::string& caption) {
  command_[Index(n, design::kCommands, "Command")] = caption;
}

void MemoryForm::EndProgram() {
  // Set before the throw, so that ended() is already true for whoever catches ProgramEnded.
  ended_ = true;
  throw ProgramEnded();
}

}  // namespace settings
