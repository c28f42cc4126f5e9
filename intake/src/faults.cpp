// The faults' own words: what the window and the failed folder's reason
// texts say for each kind.
#include <cctype>
#include <string>

#include "basp21/basp21.h"
#include "faults.h"

namespace intake {

CounterExhausted::CounterExhausted()
    : PassStop(automation::kOverflow,
               "添付ファイルとメールの番号(AttachFileID)が上限の 2147483647 "
               "に達したため、受信を止めました。残りのメールはメール受信一時フォルダで"
               "待っています") {}

SettingFault::SettingFault(std::string_view setting, const std::string& why)
    : IntakeFault(automation::kPathNotFound, "設定 " + std::string(setting) + ": " + why) {}

std::string TryAgainAdvice() {
  return "メールはこのフォルダーに保管してあります。メール受信一時フォルダ (BASP21TempDir) "
         "に戻すと、次の回にもう一度記録を試みます。";
}

namespace {

// The limits of the mail component, by the words its error names them with
// ("ReadMail: the mail has more than 1000 parts; it is not read"), and how
// the window names them. Its own words stay in the reason after ours, so a
// limit named otherwise is still told, only not in Japanese.
std::string LimitName(const std::string& text) {
  static const struct {
    std::string_view words, name, unit;
  } kLimits[] = {
      {"header fields", "ヘッダーの数", ""},
      {"a header", "ヘッダーの大きさ", " MB"},
      {"forwards mails", "転送されたメールの入れ子の深さ", ""},
      {"nests its parts", "パートの入れ子の深さ", ""},
      {"parts", "パートの数", ""},
      {"larger than", "メールの大きさ", " MB"},
  };
  for (const auto& limit : kLimits) {
    const size_t at = text.find(limit.words);
    if (at == std::string::npos) continue;
    const size_t digits = text.find_first_of("0123456789", text.find("than"));
    std::string number;
    for (size_t i = digits; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i)
      number += text[i];
    return std::string(limit.name) + (number.empty() ? "" : " " + number + std::string(limit.unit));
  }
  return {};
}

}  // namespace

MailFault MailFaultOf(const std::exception& e) {
  const auto* error = dynamic_cast<const automation::Error*>(&e);
  const std::string detail = settings::Describe(e);
  if (error && error->code() == automation::kOverflow && error->source() == basp21::kErrorSource) {
    const std::string limit = LimitName(error->description());
    return MailFault(error->code(),
                     "このメールは受け取れる上限" + (limit.empty() ? "" : " (" + limit + ") ") +
                         "を超えています",
                     "メールはこのフォルダーに保管してあります。上限を超えたままでは、メール受信"
                     "一時フォルダに戻しても記録できません。写真を何通かに分けるなどして、"
                     "送り直してください。",
                     detail);
  }
  return MailFault(error ? error->code() : automation::kUnexpected,
                   "このメールを読み取る途中でエラーが起きました", TryAgainAdvice(), detail);
}

}  // namespace intake
