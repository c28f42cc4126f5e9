/*
 * Brings the password box and the stored password into step, with the stored flag choosing the
 * direction. On "0" PasswordStep leaves the box plain and stores its encrypted text; on another
 * flag both entry points decrypt the box's own text in place. The box must therefore hold the text
 * just read from the key when either is called, since a second call would try to decrypt a text
 * that is already plain.
 */
#include "settings/password.h"

#include "automation/create.h"
#include "sealbox/client.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace settings {

namespace {

// Anything but "0" is taken as encrypted, the empty flag of a fresh key
// included. A text this account cannot decrypt stays as read.
void DecryptIntoBox(Form& form, automation::Object& sealer) {
  std::string plain = sealbox::Client(sealer).Decrypt(form.Text(box::POP3ServerPassword),
                                                      std::string(kApplicationText));
  if (!plain.empty()) form.SetText(box::POP3ServerPassword, plain);
}

}  // namespace

void PasswordStep(Form& form, automation::Object& library) {
  const std::string flag = Store(library).Text(Row("POP3ServerPasswordFlg"));
  auto sealer = automation::CreateObject(sealbox::kProgId);
  if (flag != "0") {
    DecryptIntoBox(form, *sealer);
    return;
  }
  // The first start after a Save: encrypt under the account that runs now.
  std::string sealed = sealbox::Client(*sealer).Encrypt(form.Text(box::POP3ServerPassword),
                                                        std::string(kApplicationText));
  sealer.reset();
  auto shell = NewShell();
  // The password goes before the flag: if this write raises, the flag is still "0" and the stored
  // password still plain, so the next start encrypts it again from the same state.
  WriteSetting(*shell, Row("POP3ServerPassword").name, sealed);
  WriteSetting(*shell, Row("POP3ServerPasswordFlg").name, "1");
}

void PasswordIntoBox(Form& form, automation::Object& library) {
  // Returns before a sealer is created, so reloading a plain password does not depend on that
  // component.
  if (Store(library).Text(Row("POP3ServerPasswordFlg")) == "0") return;
  DecryptIntoBox(form, *automation::CreateObject(sealbox::kProgId));
}

std::string PasswordExplanation(const Form& form) {
  std::string text;
  text += "パスワードは DPAPI というWindowsNTの仕組みで暗号化されます。\r\n";
  text += "DPAPI は暗号化した同じユーザアカウントでないと復号できません。\r\n";
  text += "本プログラムでは「" + form.CommandCaption(command::Save) +
          "」ボタンを押した直後は暗号化されません";
  text += "本プログラムでは「" + form.CommandCaption(command::Save) +
          "」ボタンを押し、保存した後に本プログラムを起動した最初の時にパスワードを暗号化処理を行い"
          "ます。";
  text += "よって、このタイミングで起動するユーザアカウントは実運用環境と同一にしてください。";
  text += "結局、「" + form.CommandCaption(command::Save) +
          "」ボタンを押した後は、実運用環境として起動してください。って事です。";
  text += "内部的には、レジストリ「";
  text += "POP3ServerPasswordFlg";
  text += "」が「0」の時に、パスワードを暗号化しています。";
  text += "「0」でなければ、レジストリから取得したパスワードを復号しています。";
  return text;
}

}  // namespace settings
