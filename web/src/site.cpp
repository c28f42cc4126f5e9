#include "site.h"

#include "hive/hive.h"
#include "settings/design.h"
#include "settings/settings.h"

namespace web {
namespace {

// A value's text as myRegRead gives it for the kinds the settings use;
// anything else reads as the empty text, like a missing value.
std::string Text(hive::Hive& hive, std::string_view name) {
  auto v = hive.GetValue(settings::kSettingsKey, name);
  if (!v) return {};
  switch (v->type) {
    case hive::ValueType::String:
    case hive::ValueType::ExpandString:
      return v->text;
    case hive::ValueType::DWord:
    case hive::ValueType::QWord:
      return std::to_string(v->number);
    default:
      return {};
  }
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

}  // namespace

std::vector<std::string> ExtensionList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = settings::LowerCase(Trim(std::string_view(text).substr(start, end - start)));
    while (!item.empty() && item.front() == '.') item.erase(0, 1);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

Site ReadSite() {
  hive::Hive hive(hive::Hive::DefaultFile(), hive::Hive::Access::kReadOnly);
  Site s;
  s.title = Text(hive, "thisisTitle");
  if (s.title.empty()) s.title = settings::design::kTextBox[19].tag;
  s.diaryFile = Text(hive, "SaveXMLFile");
  s.feedFile = Text(hive, "RSSSavePath");
  s.attachFileDir = Text(hive, "AttachFileDir");
  s.attachFileUrl = Text(hive, "AttachFileURL");
  s.headerPrefix = Text(hive, "preHeaderName");
  if (s.headerPrefix.empty()) s.headerPrefix = "M_";
  s.imageExtensions = ExtensionList(Text(hive, "ImageExtentions"));
  s.allowHtml = Text(hive, "AllowHTMLMail") == "1";
  return s;
}

}  // namespace web
