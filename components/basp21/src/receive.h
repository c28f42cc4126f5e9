// RcvMail: empties a POP3 mailbox into a folder, one file per message.
//
// The password never crosses a connection in clear to another machine:
// port 995 speaks TLS from the start; any other port must take STLS, and a
// server that does not offer it is not logged in to at all, by no method
// (a digest login such as APOP or CRAM-MD5 answers a challenge that whoever
// stripped STLS on the way has chosen), and its mail stays where it is.
// Only the machine itself (127.0.0.0/8, ::1, localhost), where nobody
// listens in between, may take a clear login; the address the connection
// goes to decides that, not the name.
//
// Each message is written under a temporary name, flushed, renamed to its
// final name and the folder flushed; only then is it marked for deletion.
// The deletions of a call go out together after its last retrieval, and
// take effect when the session ends with QUIT. Where the server takes
// several commands at once (PIPELINING), retrievals are kept in flight
// and the deletions written in one go. The unique
// ids (UIDL) of the saved messages are kept in a record in the folder,
// written before the files get their final names, so that a message whose
// deletion was never committed (the connection broke, the caller was
// killed) is recognised at the next call and deleted without being saved
// again, and a flushed message still under its temporary name is put in
// place. An id stays there only until a QUIT is answered after its
// deletion: a server may give it to another message once the first is gone
// (ids that are message numbers or digests of the content). Until then the
// size LIST gave is kept with it, so that another message under a kept id
// is told apart where a QUIT's answer was lost. Every message deleted
// without being retrieved is named in the result.
//
// The parts: pop3_session.h (the server text, the password's guard, the
// dialogue over libcurl's connection), id_record.h (the ids kept in
// kIdRecordName), mail_saver.h (a message's temporary file, its size limit
// and its rename into place, the folder's lock); receive.cpp takes the
// steps of one call and words the result.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/loopback.h"

namespace basp21 {

// The largest message saved: one that LIST says is larger is not
// retrieved, and one that turns out larger is not kept; either stays on
// the server, and the result says so.
inline constexpr long long kMaxMessageBytes = 100LL << 20;  // 100 MB

struct ReceiveRequest {
  std::string server;  // "host<TAB>port"
  std::string user;
  std::string password;
  std::filesystem::path folder;
  long long maxMessageBytes = kMaxMessageBytes;
};

// Why nothing was received, in the words the window shows.
enum class ReceiveFailure {
  None,
  NoMail,
  BadServer,  // the server text has no usable host or port
  NoFolder,
  Busy,  // another receive is running on the same folder
  CannotConnect,
  LoginRefused,
  TlsFailed,
  NoEncryption,  // another machine that offers no TLS: no login was sent
  ConnectionLost,
  ProtocolError,
  CannotSave,
};

struct ReceiveResult {
  // Full paths, in the server's order; also with a failure, when some
  // were saved (or put in place from a call cut short) before it.
  std::vector<std::string> saved;
  ReceiveFailure failure = ReceiveFailure::None;
  std::string detail;  // for the text: the host, the system's reason
  // The ids of messages deleted on the server without being retrieved:
  // saved by an earlier call whose deletions were not committed.
  std::vector<std::string> deletedUnread;
  // Messages left on the server for their size: LIST's, or the bytes
  // RETR brought when LIST said less.
  struct TooLarge {
    int number;
    std::string uid;  // empty when the server has no UIDL
    long long size;
  };
  std::vector<TooLarge> tooLarge;
  long long sizeLimit = kMaxMessageBytes;  // the request's
};

// Points of a session where tests cut the connection.
enum class SessionPoint { Listed, RetrieveStarted, IdsRecorded, Saved, Deleted, BeforeQuit };
using SessionHook = std::function<void(SessionPoint, int index)>;

ReceiveResult Receive(const ReceiveRequest& request, const SessionHook& hook = {});

// The text for a result that saved nothing.
std::string FailureText(const ReceiveResult& result);

// What the text says beside the files or the failure: the messages deleted
// on the server without being retrieved, and those left there for their
// size. Empty when there is nothing.
std::string NoticeText(const ReceiveResult& result);

// Whether an address is the machine itself (net/loopback.h).
using net::IsLoopback;

// The id record's file name inside the folder.
inline constexpr const char* kIdRecordName = ".basp21-uidl";

}  // namespace basp21
