#include "settings/settings.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "automation/create.h"
#include "msgbox/msgbox.h"

namespace settings {

using C = Control;
using L = LoadRule;
using S = SaveRule;

const std::array<Setting, 36> kSettings = {{
    {"POP3ServerHost", C::Text, 1, L::T, S::Text},
    {"POP3ServerPort", C::Text, 6, L::Port, S::Text},
    {"POP3ServerUserName", C::Text, 2, L::T, S::Text},
    {"POP3ServerPassword", C::Text, 3, L::Password, S::Text},
    {"POP3ServerPasswordFlg", C::None, 0, L::Flag, S::Zero},
    {"preHeaderName", C::None, 0, L::HeaderPrefix, S::Nothing},
    {"BASP21TempDir", C::Text, 4, L::Folder, S::Text},
    {"BASP21AttachFileTempDir", C::Text, 5, L::Folder, S::Text},
    {"POP3Interval", C::Text, 7, L::Minutes, S::Text},
    {"SaveXMLFile", C::Text, 8, L::T, S::Text},
    {"SaveCommnetXMLFile", C::Text, 14, L::T, S::Text},
    {"AttachFileDir", C::Text, 9, L::Folder, S::Text},
    {"AttachFileURL", C::Text, 10, L::T, S::Text},
    {"NoSaveMailHeader", C::Text, 11, L::T, S::List, ":"},
    {"SaveHTTPReqestHeader", C::Text, 15, L::T, S::List, ","},
    {"POP3AllowMailAddress", C::Text, 12, L::T, S::List, ","},
    {"AttachFileID", C::Label, 14, L::Counter, S::Nothing},
    {"ImageExtentions", C::Text, 13, L::T, S::List, ","},
    {"AllowHTMLMail", C::Check, 1, L::On1, S::State},
    {"AlertMailAddressSMTPServer", C::Text, 16, L::T, S::Text},
    {"AlertMailAddress", C::Text, 17, L::T, S::Text},
    {"WebEdit", C::Text, 18, L::T, S::Text},
    {"WebEditSSL", C::Check, 2, L::On1, S::State},
    {"thisisTitle", C::Text, 19, L::TTag, S::Text},
    {"WebURL", C::Text, 20, L::TTag, S::Text},
    {"RSSSavePath", C::Text, 21, L::T, S::Text},
    {"AllowRes", C::Check, 3, L::Off0, S::State},
    {"RSSListMax", C::Text, 26, L::Num0, S::Text},
    {"SpamChkUseSession", C::Check, 4, L::On1, S::State},
    {"ResMaxSize", C::Text, 23, L::NTag, S::Text},
    {"AlertMailInterval", C::Text, 24, L::NTag, S::Text},
    {"SpamChkReferer", C::Check, 5, L::On1, S::State},
    {"SpamChkSameMsg", C::Check, 6, L::On1, S::State},
    {"SpamChkHiddenFake", C::Check, 7, L::On1, S::State},
    {"SpamChkHTMLTags", C::Check, 8, L::On1, S::State},
    {"SpamChkUseAgent", C::Text, 25, L::NTag, S::Text},
}};

const Setting* FindSetting(std::string_view name) {
  for (const auto& row : kSettings)
    if (row.name == name) return &row;
  return nullptr;
}

bool IsNumeric(std::string_view text) { return automation::ParseNumber(text).has_value(); }

std::optional<int32_t> IntegerValue(std::string_view text) {
  auto number = automation::ParseNumber(text);
  if (!number) return std::nullopt;
  return automation::RoundToInt32(*number);
}

namespace {

icu::UnicodeString FromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string Narrow(std::string_view text) {
  // Making the transliterator reads ICU's rule data; do it once.
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> narrowing;
  std::lock_guard lock(mutex);
  if (!narrowing) {
    UErrorCode status = U_ZERO_ERROR;
    narrowing.reset(
        icu::Transliterator::createInstance("Fullwidth-Halfwidth", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !narrowing)
      throw std::runtime_error(
          std::string("ICU cannot make the Fullwidth-Halfwidth transliterator: ") +
          u_errorName(status));
  }
  icu::UnicodeString s = FromUtf8(text);
  narrowing->transliterate(s);
  return ToUtf8(s);
}

std::string LowerCase(std::string_view text) {
  icu::UnicodeString s = FromUtf8(text);
  s.toLower(icu::Locale::getRoot());
  return ToUtf8(s);
}

void LoadSetting(Form& form, const Setting& row, const std::string& text) {
  const int n = row.number;
  switch (row.load) {
    case L::T:
    case L::Password:
    case L::Folder:
      form.SetText(n, text);
      return;
    case L::TTag:
      form.SetText(n, text.empty() ? form.Tag(n) : text);
      return;
    case L::Port: {
      auto v = IntegerValue(text);
      form.SetText(n, v && *v > 1 && *v < 65535 ? text : form.Tag(n));
      return;
    }
    case L::Minutes: {
      auto v = IntegerValue(text);
      form.SetText(n, v && *v > 0 ? text : std::string());
      return;
    }
    case L::Num0:
      form.SetText(n, IsNumeric(text) ? LowerCase(text) : form.Tag(n));
      return;
    case L::NTag: {
      std::string narrowed = Narrow(text);
      form.SetText(n, IsNumeric(narrowed) ? narrowed : form.Tag(n));
      return;
    }
    case L::On1:
      form.SetChecked(n, text == "1");
      return;
    case L::Off0:
      form.SetChecked(n, text != "0");
      return;
    case L::HeaderPrefix:
    case L::Counter:
    case L::Flag:
      break;
  }
  throw std::logic_error("start-up loads " + std::string(row.name) + " itself");
}

void myTextChk(Form& form, int box) {
  if (form.Text(box).empty()) form.SetText(box, form.Tag(box));
}

std::string TrimListItems(std::string_view text, std::string_view separator) {
  auto trim = [](std::string_view item) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    return item;
  };
  if (separator.empty()) return std::string(trim(text));
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    out += trim(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    out += separator;
    start = at + separator.size();
  }
  return out;
}

std::string ReadSetting(automation::Object& library, std::string_view name) {
  return library.Call("myRegRead", {automation::Variant(kSettingsKey), automation::Variant(name)})
      .ToText();
}

automation::ObjectPtr NewShell() { return automation::CreateObject("WScript.Shell"); }

void WriteSetting(automation::Object& shell, std::string_view name, const std::string& text) {
  shell.Call("RegWrite", {automation::Variant(std::string(kSettingsKey) + std::string(name)),
                          automation::Variant(text), automation::Variant("REG_SZ")});
}

void WriteSetting(std::string_view name, const std::string& text) {
  auto shell = NewShell();
  WriteSetting(*shell, name, text);
}

std::string LoadAttachmentCounter(Form& form, automation::Object& library) {
  std::string text = ReadSetting(library, "AttachFileID");
  auto v = IntegerValue(text);
  if (!text.empty() && v && *v >= 0) return text;
  return form.LabelTag(14);
}

void StoreAttachmentCounter(const Form& form) {
  WriteSetting("AttachFileID", form.LabelCaption(14));
}

namespace {

// The order in which Save writes, which decides what is already stored when
// the registry refuses a write part of the way through.
constexpr std::array<std::string_view, 34> kSaveOrder = {
    "RSSSavePath", "RSSListMax", "WebURL", "thisisTitle", "AlertMailAddressSMTPServer",
    "AlertMailAddress",
    //
    "POP3ServerHost", "POP3ServerUserName", "POP3ServerPassword", "BASP21TempDir",
    "BASP21AttachFileTempDir", "POP3ServerPort", "POP3Interval",
    //
    "SaveXMLFile", "SaveCommnetXMLFile", "AttachFileDir", "POP3ServerPasswordFlg", "AttachFileURL",
    //
    "NoSaveMailHeader", "POP3AllowMailAddress", "ImageExtentions", "SaveHTTPReqestHeader",
    //
    "AllowHTMLMail", "WebEdit", "WebEditSSL", "AllowRes", "SpamChkUseSession", "ResMaxSize",
    "AlertMailInterval",
    //
    "SpamChkReferer", "SpamChkSameMsg", "SpamChkHiddenFake", "SpamChkHTMLTags", "SpamChkUseAgent"};

std::string SavedText(Form& form, const Setting& row) {
  switch (row.save) {
    case S::Text:
      return form.Text(row.number);
    case S::State:
      return form.Checked(row.number) ? "1" : "0";
    case S::List: {
      // The box shows what was stored.
      form.SetText(row.number, LowerCase(TrimListItems(form.Text(row.number), row.separator)));
      return form.Text(row.number);
    }
    case S::Zero:
      return "0";
    case S::Nothing:
      break;
  }
  throw std::logic_error("Save does not write " + std::string(row.name));
}

}  // namespace

void SaveSettings(Form& form) {
  auto shell = NewShell();
  for (auto name : kSaveOrder) {
    const Setting* row = FindSetting(name);
    WriteSetting(*shell, row->name, SavedText(form, *row));
  }
  shell.reset();
  msgbox::Show(kSavedTitle, kSavedMessage);
}

}  // namespace settings
