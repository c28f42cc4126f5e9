// POP3SenderCheck: what the decision about the sender does to a mail whose
// From is on the allow-list.
#include <string>

#include "mailauth/authentication.h"
#include "text.h"

namespace mailauth {

namespace {

// Unknown keeps a value that cannot be read apart from the default, so that SenderCheckFault can
// report it instead of a mode being picked silently.
enum class Mode { Off, FailUnauthenticated, OnlyAuthenticated, Unknown };

// Missing, empty and all-blank values fall together into the default. The rest is compared as
// text, not as a number: " 2 " gives OnlyAuthenticated, "01" gives Unknown.
Mode ModeOf(const SenderCheckSettings& s) {
  const std::string_view value = s.senderCheck ? TrimBlanks(*s.senderCheck) : std::string_view();
  if (value.empty() || value == "1") return Mode::FailUnauthenticated;
  if (value == "0") return Mode::Off;
  if (value == "2") return Mode::OnlyAuthenticated;
  return Mode::Unknown;
}

Outcome Fault(std::string setting, std::string why) {
  Outcome o;
  o.action = Action::SettingFault;
  o.setting = std::move(setting);
  o.reason = std::move(why);
  return o;
}

// The action stays at Outcome's own default, Record.
Outcome Recorded(std::string note) {
  Outcome o;
  o.note = std::move(note);
  return o;
}

Outcome Failed(std::string reason) {
  Outcome o;
  o.action = Action::Fail;
  o.reason = std::move(reason);
  return o;
}

}  // namespace

std::optional<Outcome> SenderCheckFault(const SenderCheckSettings& settings) {
  switch (ModeOf(settings)) {
    // ModeOf gives Unknown only for a value that is present and not blank, so the optional
    // dereferenced here holds a string.
    case Mode::Unknown:
      return Fault("POP3SenderCheck",
                   "「" + OneLine(TrimBlanks(*settings.senderCheck)) +
                       "」は使えません。0 (確かめない)、1 (認証されなかったメールを失敗"
                       "フォルダーへ)、2 (認証されたメールだけを記録) のどれかにしてください");
    case Mode::OnlyAuthenticated:
      // Where the provider adds no field of its own, the topmost one is
      // whatever the sender wrote: this mode believes a field only by the
      // provider's name.
      if (TrimBlanks(settings.authServId).empty())
        return Fault("POP3AuthServID",
                     "POP3SenderCheck が 2 のときは、メールサービスの authserv-id (受け取った"
                     "メールの一番上の Authentication-Results の最初の語) を指定してください");
      return std::nullopt;
    // Off never reaches Decide, and FailUnauthenticated can do without an authserv-id, since
    // Decide then takes the topmost field.
    default:
      return std::nullopt;
  }
}

Outcome CheckSender(const SenderCheckSettings& settings, std::span<const std::string> fields,
                    std::span<const std::string> fromAddresses, bool vouched) {
  // Past this line the mode is not Unknown, and OnlyAuthenticated has an authserv-id for Decide to
  // match.
  if (auto fault = SenderCheckFault(settings)) return *fault;
  const Mode mode = ModeOf(settings);
  if (mode == Mode::Off) return Recorded("");
  // Tested after Off, so a vouched mail under "0" carries no note.
  if (vouched)
    return Recorded("失敗フォルダーから戻されたメールのため、差出人の認証を確かめずに記録しました");

  const Decision d = Decide(fields, fromAddresses, settings.authServId);
  switch (d.verdict) {
    case Verdict::Authenticated:
      return Recorded("差出人はメールサービスに認証されています: " + d.detail);
    case Verdict::NotAuthenticated:
      return Failed("差出人がメールサービスに認証されていません: " + d.detail);
    // The one verdict on which the two remaining modes differ.
    case Verdict::NoField:
      break;
  }
  if (mode == Mode::OnlyAuthenticated)
    return Failed("メールサービスによる差出人の認証の記録がありません: " + d.detail);
  return Recorded("メールサービスは差出人を認証していません: " + d.detail);
}

}  // namespace mailauth
