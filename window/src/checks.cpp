#include "checks.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "settings/settings.h"

namespace window {
namespace {

namespace box = settings::box;

// The boxes whose text must be a number in a range; the text is narrowed
// first, so that full-width digits typed with the input method count.
struct NumberCheck {
  int box;
  int32_t min;
  int32_t max;
  std::string_view fixedDefault;  // empty: the box's Tag
};

// Text7 has no Tag: an interval that is not acceptable becomes a quarter of
// an hour.
constexpr NumberCheck kNumberChecks[] = {
    {box::POP3ServerPort, 1, 65535, {}},
    {box::POP3Interval, 1, std::numeric_limits<int32_t>::max(), "15"},
    {box::ResMaxSize, 0, std::numeric_limits<int32_t>::max(), {}},
    {box::AlertMailInterval, 0, std::numeric_limits<int32_t>::max(), {}},
};

const NumberCheck* FindNumberCheck(int box) {
  for (const auto& c : kNumberChecks)
    if (c.box == box) return &c;
  return nullptr;
}

void CheckNumber(settings::Form& form, const NumberCheck& check) {
  // The box keeps the narrowed text whether or not it then passes.
  const std::string typed = form.Text(check.box);
  const std::string narrowed = settings::Narrow(typed);
  if (narrowed != typed) form.SetText(check.box, narrowed);
  // IntegerValue has no value for a text that is not numeric or does not
  // fit in 32 bits; both are not acceptable.
  const auto value = settings::IntegerValue(narrowed);
  if (value && *value >= check.min && *value <= check.max) return;
  form.SetText(check.box,
               check.fixedDefault.empty() ? form.Tag(check.box) : std::string(check.fixedDefault));
}

}  // namespace

void CheckField(settings::Form& form, int box) {
  if (const auto* check = FindNumberCheck(box)) {
    CheckNumber(form, *check);
    return;
  }
  switch (box) {
    case box::thisisTitle:
    case box::WebURL:
      settings::myTextChk(form, box);
      break;
    case box::SpamChkUseAgent: {
      // Compared as typed: no narrowing, no trimming.
      const std::string text = form.Text(box::SpamChkUseAgent);
      if (text != "0" && text != "1" && text != "2")
        form.SetText(box::SpamChkUseAgent, form.Tag(box::SpamChkUseAgent));
      break;
    }
    default:
      break;
  }
}

std::string DroppedPathText(const std::string& path, bool isFolder) {
  std::string p = path;
  if (isFolder) p += '/';
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    out += p[i];
    // One pass: a pair becomes one "/", and the "/" kept is not paired
    // again with the one after the pair.
    if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/') ++i;
  }
  return out;
}

void AcceptDroppedPath(intake::Program& program, settings::Form& form, int box,
                       const std::vector<std::string>& droppedPaths, bool isFolder) {
  // Only the first of several dropped items counts.
  const std::string path = droppedPaths.empty() ? std::string() : droppedPaths.front();
  if (!program.CheckPathExists(path, isFolder)) return;
  form.SetText(box, DroppedPathText(path, isFolder));
}

}  // namespace window
