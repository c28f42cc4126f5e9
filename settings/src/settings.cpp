#include "settings/settings.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "automation/create.h"
#include "msgbox/msgbox.h"

namespace settings {

using L = LoadRule;
using S = SaveRule;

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
  // ASCII has no other width: most settings need no transliterator, whose
  // making costs a start-up tens of milliseconds.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::string(text);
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
  if (separator.empty()) return TrimSpaces(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    out += TrimSpaces(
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
  return form.LabelTag(label::AttachFileID);
}

void StoreAttachmentCounter(const Form& form) {
  WriteSetting("AttachFileID", form.LabelCaption(label::AttachFileID));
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
