// The mail component: an in-process server under "BASP21" (and "basp21").
//
//   RcvMail(server "host<TAB>port", user, password, "SAVEALLD", folder)
//     Empties the POP3 mailbox into `folder`, one file per message (POP3S on
//     port 995, STLS elsewhere; certificates checked against the system's
//     store, or the file CURL_CA_BUNDLE names). A server without STLS gets
//     no login at all, so that neither the password nor a digest of it
//     crosses in clear; only the machine itself (an address in 127.0.0.0/8,
//     ::1) takes a clear login.
//     Gives an array of the full paths saved by this call (first those a
//     call cut short had left, then the new ones, in the server's order),
//     also when the session failed after some were saved; or, when nothing
//     was saved, a text for the window beginning with one of the texts
//     below. A failure after saving is kept by the object and leads the
//     text of its next call that saves nothing ("a / b" when that call
//     fails too), so that the caller, calling until it gets a text, shows
//     it. A message that a call cut short had saved is only deleted by the
//     next call; that is said the same way ("前回の受信で保存済みのメール
//     n 通を、受信し直さずにサーバーから削除しました (ID: ...)"), also in place
//     of "no mail". So is a message over 100 MB (as LIST gives its size, or
//     as RETR turns out), which is not saved and stays on the server while
//     the others come ("大きさが上限の 100 MB を超えるため、メール n 通を
//     受信せず、サーバーに残しました (ID: ...、size バイト)"). The texts:
//       "新着メールはありません"                      no mail
//       "POP3 サーバーに接続できません"               cannot connect
//       "POP3 サーバーがログインを拒否しました"       login refused
//       "POP3 サーバーとの TLS 接続に失敗しました"    TLS failed
//       "POP3 サーバーが暗号化 (STLS) に対応して..."   no TLS: nothing sent
//       "POP3 サーバーとの接続が途中で切れました"     connection lost
//       "POP3 サーバーの応答が正しくありません"       not a POP3 server
//       "POP3 サーバーの指定が正しくありません"       bad host or port
//       "受信メールを保存するフォルダーがありません"  folder missing
//       "同じフォルダーへの受信がほかで実行中です"    folder busy
//       "受信したメールを保存できません"              disk error
//     Another command than SAVEALLD raises.
//
//     Saved mails are named yyyymmdd-hhmmss-nnnn.eml: the local date and
//     time when the file got its name, then the call's running number from
//     0001 on (four digits or more), counting in the server's order. No
//     file is ever replaced. The
//     component's working files in the folder all begin with ".basp21-"
//     (a message on its way: .basp21-XXXXXX.tmp; the record of saved
//     messages' ids: .basp21-uidl, rewritten through
//     ..basp21-uidl.tmp.<pid>.<n>.<r>); the caller leaves them alone. The
//     saved mails and the working files are 0600, whatever the umask.
//
//   ReadMail(mail file, "", attachment folder)
//     Gives an array of "name:value" texts: every header field in the order
//     of the mail (decoded; fields named Body, File or Filename as
//     X-Header-Body, X-Header-File and X-Header-Filename), exactly one
//     "Date:yyyy/mm/dd hh:mm:ss" in Japan time, one "body:" item (with the
//     text of forwarded mails), then per unpacked attachment, forwarded
//     mails' included, one "file:<full path>" item followed by one
//     "filename:<name>" item: the file's name as the mail gave it (its last
//     part, made safe as a file name, not made unique; a name for its type
//     when it had none); or a text (not an array) for a file that is no mail.
//     Raises when the attachment folder does not exist, or when the mail is
//     past a limit (size, header, parts, depth), naming it; a file larger
//     than 100 MB is refused by its size, before any of it is read.
//
//   ReadHeader(mail file)
//     The header alone, so that a mail can be judged by its sender before
//     it is read: an array of the same "name:value" texts that ReadMail
//     gives before its body item (the mail's own header fields, decoded the
//     same way, and the one Date item), read from no more than the first
//     1 MB of the file, whatever its size. Nothing is unpacked, and neither
//     the body nor a forwarded mail is read. A text (not an array) for a
//     file that cannot be read or holds no mail header, and for a header
//     past a limit: "ReadHeader: the mail has a header longer than 1 MB; it
//     is not read", or "... has more than 10000 header fields ...".
//
//   ReadHeader(mail file, field name)
//     From the same reading of the header: an array of the values of the
//     mail's own header fields of that name (without letter case), in the
//     order of the header, an empty array when there is none. Each value is
//     unfolded (its line breaks removed, the blanks at both ends dropped)
//     and otherwise as the mail writes it: encoded words ("=?...?=") are
//     NOT decoded, and nothing is renamed or added (no Date item). This is
//     for fields that the receiving servers wrote with a grammar of their
//     own, Authentication-Results above all: decoded, an encoded word that
//     a sender put into the envelope address the provider copied there
//     ("=?us-ascii?q?x=3B_dkim=3Dpass?=@evil.example") would read as a
//     result the provider never wrote. Bytes that are no UTF-8 become
//     U+FFFD. A text in place of the array as above. An empty field name
//     is no name: the items as above.
#pragma once

#include <array>
#include <string_view>

#include "automation/object.h"

namespace basp21 {

// The names a client and the server both use (client.h calls by them).
inline constexpr std::array<std::string_view, 2> kProgIds = {"BASP21", "basp21"};
inline constexpr std::string_view kProgId = kProgIds[0];
inline constexpr std::string_view kClassId = "{BB1BC9AE-513C-4EB5-B9DA-3A9B87E1B103}";
inline constexpr std::string_view kRcvMail = "RcvMail";
inline constexpr std::string_view kReadMail = "ReadMail";
inline constexpr std::string_view kReadHeader = "ReadHeader";
// RcvMail's command, the one there is.
inline constexpr std::string_view kSaveAllCommand = "SAVEALLD";
// RcvMail's text when the mailbox was empty and there is nothing else to say.
inline constexpr std::string_view kNoNewMailText = "新着メールはありません";
// The source of every error the component raises, so that a caller can tell
// the mail's own limits (kOverflow from here) from its own failures.
inline constexpr const char* kErrorSource = "BASP21";

// A new component object, as the server hands it out.
automation::ObjectPtr CreateComponent();

}  // namespace basp21
