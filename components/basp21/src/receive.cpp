#include "receive.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "automation/error.h"
#include "basp21/basp21.h"
#include "filesystem/fso.h"
#include "id_record.h"
#include "mail_saver.h"
#include "pop3_session.h"

namespace basp21 {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One call: the folder made ready, the session opened, the mailbox listed,
// the messages saved in batches, and the saved ones deleted, each a step of
// its own. A step that fails notes the failure in the result; what was
// saved before it stays in the result all the same.
class Receiver {
 public:
  Receiver(const ReceiveRequest& request, const SessionHook& hook)
      : request_(request), hook_(hook) {}

  ReceiveResult Run() {
    result_.sizeLimit = request_.maxMessageBytes;
    if (!PrepareFolder() || !Connect()) return std::move(result_);
    if (!List()) return std::move(result_);
    try {
      if (withUid_) ids_->KeepOnly(messages_);
      Point(SessionPoint::Listed, -1);
      RetrieveAll();
      DeleteSaved();
    } catch (const SaveError& e) {
      Failed(ReceiveFailure::CannotSave, e.what());
    } catch (const automation::Error& e) {
      Failed(ReceiveFailure::CannotSave, e.description());
    }
    Finish();
    return std::move(result_);
  }

 private:
  struct Pending {
    const Message* message;
    int index;
    std::unique_ptr<Saver> saver;
  };
  struct Deletion {
    const Message* message;
    int index;  // -1: saved by an earlier call
  };

  void Point(SessionPoint p, int index) const {
    if (hook_) hook_(p, index);
  }

  bool Failed(ReceiveFailure f, std::string detail) {
    result_.failure = f;
    result_.detail = std::move(detail);
    return false;
  }

  void Lost() { Failed(ReceiveFailure::ConnectionLost, where_ + ": " + session_->error()); }

  // The server text read, the folder locked, and what a call cut short
  // left there put in place before anything else, so that it waits in the
  // folder for the caller even when the server cannot be reached now.
  bool PrepareFolder() {
    server_ = ParseServer(request_.server);
    if (!server_) {
      std::string shown = request_.server;
      for (char& c : shown)
        if (c == '\t') c = ':';
      return Failed(ReceiveFailure::BadServer, shown);
    }
    std::error_code ec;
    if (!fs::is_directory(request_.folder, ec))
      return Failed(ReceiveFailure::NoFolder, request_.folder.string());
    lock_ = std::make_unique<FolderLock>(request_.folder);
    if (!lock_->locked()) return Failed(ReceiveFailure::Busy, request_.folder.string());
    // The id record is rewritten through a temporary file beside it, which a
    // call killed before the rename leaves behind.
    filesystem::RemoveStaleTemporaries(request_.folder / kIdRecordName);
    try {
      // The files put in place are the caller's whatever happens next:
      // they come back with a failure too.
      for (auto& p : RecoverInterrupted(request_.folder, sequence_))
        result_.saved.push_back(p.string());
    } catch (const automation::Error& e) {
      return Failed(ReceiveFailure::CannotSave, e.description());
    }
    where_ = server_->host + ":" + std::to_string(server_->port);
    return true;
  }

  // Connection, TLS and login, first of all, so that their failures read
  // as such.
  bool Connect() {
    Guard guard = server_->port == 995            ? Guard::Tls
                  : IsLoopbackHost(server_->bare) ? Guard::LoopbackClear
                                                  : Guard::Stls;
    session_ = std::make_unique<Session>(*server_, request_, guard);
    CURLcode c = session_->Open();
    // No STLS (or STLS refused): no login of any kind goes out in clear, not
    // even one that sends only a digest, since a server in between that
    // strips STLS chooses the challenge and can try passwords against the
    // answer at leisure.
    if (c == CURLE_USE_SSL_FAILED && guard == Guard::Stls)
      return Failed(ReceiveFailure::NoEncryption, where_);
    if (c == CURLE_OK) return true;
    ReceiveFailure f = ReceiveFailure::ProtocolError;
    if (c == CURLE_LOGIN_DENIED)
      f = ReceiveFailure::LoginRefused;
    else if (IsTlsError(c))
      f = ReceiveFailure::TlsFailed;
    else if (c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_CONNECT ||
             c == CURLE_OPERATION_TIMEDOUT)
      f = ReceiveFailure::CannotConnect;
    else if (c == CURLE_RECV_ERROR || c == CURLE_SEND_ERROR || c == CURLE_GOT_NOTHING)
      f = ReceiveFailure::ConnectionLost;
    return Failed(f, where_ + ": " + session_->Error(c));
  }

  // Multi-line answers collected whole (CAPA, UIDL, LIST), sent at once
  // where the server allows it; nullopt for -ERR. A lost connection marks
  // the result and gives nullopt for the rest.
  std::vector<std::optional<std::string>> Listings(const std::vector<std::string>& commands) {
    std::vector<std::optional<std::string>> answers(commands.size());
    std::string all;
    for (auto& c : commands) all += c + "\r\n";
    if (pipelining_ && !session_->Send(all)) {
      Lost();
      return answers;
    }
    for (size_t i = 0; i < commands.size(); ++i) {
      bool ok = false;
      std::string text;
      if ((!pipelining_ && !session_->Send(commands[i] + "\r\n")) || !session_->Status(&ok) ||
          (ok && !session_->Lines([&](const char* p, size_t n) {
            text.append(p, n);
            return true;
          }))) {
        Lost();
        return answers;
      }
      if (ok) answers[i] = std::move(text);
    }
    return answers;
  }

  // Whether several commands may go out at once, and the messages with
  // their ids (or, from a server without UIDL, their numbers only) and
  // sizes.
  bool List() {
    if (std::optional<std::string> caps = Listings({"CAPA"})[0])
      pipelining_ = OffersPipelining(*caps);
    std::vector<std::optional<std::string>> lists;
    if (session_->usable()) lists = Listings({"UIDL", "LIST"});
    if (!session_->usable() || (!lists[0] && !lists[1])) {
      if (result_.failure == ReceiveFailure::None)
        Failed(ReceiveFailure::ProtocolError, where_ + ": the server lists no messages");
      return false;
    }
    withUid_ = lists[0].has_value();  // -ERR: a server without UIDL
    // The end of every message is its "." line, which a cut connection
    // never sends: no sizes are needed to tell a complete message.
    std::map<int, std::string> sizes;
    if (lists[1]) sizes = ParseListing(*lists[1]);
    for (auto& [number, second] : ParseListing(withUid_ ? *lists[0] : *lists[1])) {
      auto size = sizes.find(number);
      messages_.push_back({number, withUid_ ? second : std::string(),
                           size == sizes.end() ? -1 : ParseSize(size->second)});
    }
    ids_ = std::make_unique<IdRecord>(request_.folder, Escape(request_.user) + "@" + Lower(where_));
    return true;
  }

  // Messages are flushed to disk in batches, the files one after another
  // and the folder once: started early, a file's flush costs little more
  // than the transfer of a small mail. Retrievals are in flight together:
  // with PIPELINING a window of them, else one.
  void RetrieveAll() {
    std::vector<size_t> wanted;
    for (size_t i = 0; i < messages_.size(); ++i) {
      const Message& m = messages_[i];
      if (withUid_ && ids_->Knows(m))
        deletions_.push_back({&m, -1});  // saved by a call whose QUIT never came
      else if (m.size > request_.maxMessageBytes)
        result_.tooLarge.push_back({m.number, m.uid, m.size});  // stays on the server
      else
        wanted.push_back(i);
    }
    const size_t window = pipelining_ ? 16 : 1;
    size_t sent = 0;
    bool stop = false;
    for (size_t k = 0; k < wanted.size() && !stop; ++k) {
      std::string commands;
      for (; sent < wanted.size() && sent < k + window; ++sent)
        commands += "RETR " + std::to_string(messages_[wanted[sent]].number) + "\r\n";
      if (!commands.empty() && !session_->Send(commands)) {
        Lost();
        break;
      }
      bool ok = false;
      if (!session_->Status(&ok)) {
        Lost();
        break;
      }
      if (!ok) continue;  // gone meanwhile
      if (!Retrieve(messages_[wanted[k]], static_cast<int>(wanted[k]))) break;
      if (batch_.size() >= kBatchMessages || batchBytes_ >= kBatchBytes) stop = !Commit();
    }
    // What is complete is kept, also after a broken session; the id record
    // then tells the next call to delete it only.
    if (result_.failure == ReceiveFailure::None ||
        result_.failure == ReceiveFailure::ConnectionLost)
      Commit();
  }

  // One message, its status line read, into a file of the batch.
  bool Retrieve(const Message& m, int index) {
    auto saver = std::make_unique<Saver>(request_.folder, request_.maxMessageBytes);
    bool started = false;
    bool read = session_->Lines([&](const char* p, size_t n) {
      if (!started) {
        started = true;
        Point(SessionPoint::RetrieveStarted, index);
      }
      return saver->Append(p, n);
    });
    if (read && saver->tooLarge()) {  // LIST said less: it stays on the server all the same
      result_.tooLarge.push_back({m.number, m.uid, saver->size()});
      return true;
    }
    if (!read || !saver->Finish()) {
      if (saver->error() != 0)
        Failed(ReceiveFailure::CannotSave,
               request_.folder.string() + ": " + std::strerror(saver->error()));
      else
        Lost();
      return false;
    }
    batchBytes_ += static_cast<size_t>(saver->size());
    batch_.push_back({&m, index, std::move(saver)});
    return true;
  }

  // Flushes, records and renames the batch; false when it cannot go on.
  bool Commit() {
    if (batch_.empty()) return true;
    std::vector<Pending> done = std::move(batch_);
    batch_.clear();
    batchBytes_ = 0;
    // Each file of the batch flushed (the first flush commits the file
    // system's journal for all of them, so the others cost little), and
    // nothing else of the file system.
    for (auto& p : done) {
      if (!p.saver->Flush())  // nothing is deleted: the server keeps the batch
        return Failed(ReceiveFailure::CannotSave, "cannot flush " + p.saver->temp().string() +
                                                      ": " + std::strerror(p.saver->error()));
    }
    // The ids go to the record, flushed, before any file gets its final
    // name: a kill between the two then leaves a recorded temporary file,
    // which the next call puts in place, and never a mail in place whose id
    // nobody knows (it would come from the server a second time).
    bool recorded = true;
    if (withUid_) {
      try {
        for (auto& p : done) ids_->Add(*p.message, p.saver->temp());
        ids_->Flush();
      } catch (const SaveError& e) {
        // Still deleted: the files are safe, and a session that ends well
        // needs no record. Only a break from here on brings them twice.
        recorded = Failed(ReceiveFailure::CannotSave, e.what());
      }
    }
    Point(SessionPoint::IdsRecorded, -1);
    for (size_t i = 0; i < done.size(); ++i) {
      try {
        result_.saved.push_back(done[i].saver->Rename(sequence_).string());
      } catch (const SaveError& e) {
        // The record names the rest: they stay as they are, and the next
        // call puts them in place and deletes them on the server. Removed
        // now, their ids would have them deleted there unsaved.
        if (withUid_)
          for (size_t j = i; j < done.size(); ++j) done[j].saver->Keep();
        return Failed(ReceiveFailure::CannotSave, e.what());
      }
    }
    try {
      filesystem::SyncPath(request_.folder);
    } catch (const automation::Error& e) {
      // In place but not safe yet: kept on the server, it comes again.
      return Failed(ReceiveFailure::CannotSave, e.description());
    }
    for (auto& p : done) {
      Point(SessionPoint::Saved, p.index);
      deletions_.push_back({p.message, p.index});
    }
    return recorded;
  }

  // The deletions, all at once after the last retrieval; they take effect
  // with QUIT (POP3 deletes only then anyway).
  void DeleteSaved() {
    if (!session_->usable() || deletions_.empty()) return;
    std::string commands;
    for (size_t i = 0; i < deletions_.size(); ++i) {
      commands += "DELE " + std::to_string(deletions_[i].message->number) + "\r\n";
      if (pipelining_ && i + 1 < deletions_.size()) continue;
      if (!session_->Send(commands)) break;
      commands.clear();
      // The answers to what was sent.
      for (size_t j = pipelining_ ? 0 : i; j <= i; ++j) {
        bool ok = false;
        if (!session_->Status(&ok)) break;
        if (ok) deleted_.push_back(deletions_[j].message->uid);
        if (ok && deletions_[j].index < 0)
          result_.deletedUnread.push_back(deletions_[j].message->uid);
        if (deletions_[j].index >= 0) Point(SessionPoint::Deleted, deletions_[j].index);
      }
      if (!session_->usable()) break;
    }
    if (!session_->usable() && result_.failure == ReceiveFailure::None) Lost();
  }

  void Finish() {
    try {
      ids_->Flush();
    } catch (const SaveError&) {
      // Every id that matters was flushed before its deletion.
    }
    Point(SessionPoint::BeforeQuit, -1);
    // Once QUIT is answered, the deletions are committed: their ids go, so
    // that a message that gets one of them later is not taken for one of
    // these.
    if (session_->Close() && withUid_) {
      try {
        ids_->Forget(deleted_);
      } catch (const SaveError& e) {
        if (result_.failure == ReceiveFailure::None) Failed(ReceiveFailure::CannotSave, e.what());
      } catch (const automation::Error& e) {
        if (result_.failure == ReceiveFailure::None)
          Failed(ReceiveFailure::CannotSave, e.description());
      }
    }
    if (result_.saved.empty() && result_.failure == ReceiveFailure::None)
      result_.failure = ReceiveFailure::NoMail;
  }

  static constexpr size_t kBatchMessages = 64;
  static constexpr size_t kBatchBytes = 32u << 20;

  const ReceiveRequest& request_;
  const SessionHook& hook_;
  ReceiveResult result_;
  std::optional<Server> server_;
  std::string where_;  // host:port, for the texts
  int sequence_ = 0;   // of the final names given by this call
  // Released last: the session ends (QUIT) while the folder is still held.
  std::unique_ptr<FolderLock> lock_;
  std::unique_ptr<Session> session_;
  bool pipelining_ = false;
  bool withUid_ = true;
  std::vector<Message> messages_;
  std::unique_ptr<IdRecord> ids_;
  std::vector<Pending> batch_;
  size_t batchBytes_ = 0;
  std::vector<Deletion> deletions_;
  std::vector<std::string> deleted_;  // the ids whose DELE was answered +OK
};

}  // namespace

ReceiveResult Receive(const ReceiveRequest& request, const SessionHook& hook) {
  return Receiver(request, hook).Run();
}

namespace {

constexpr size_t kListed = 10;  // items of a text's list; the rest are counted

// The first few items, then how many more.
std::string Listed(const std::vector<std::string>& items, const std::string& between) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < kListed; ++i) out += (i ? between : "") + items[i];
  if (items.size() > kListed) out += " ほか " + std::to_string(items.size() - kListed) + " 通";
  return out;
}

// Ids as the text shows them: escaped, each cut short, the first few.
std::string IdList(const std::vector<std::string>& ids) {
  constexpr size_t kIdChars = 70;
  std::vector<std::string> shown;
  for (auto& uid : ids) {
    std::string id = Escape(uid);
    if (id.size() > kIdChars) id = id.substr(0, kIdChars) + "...";
    shown.push_back(std::move(id));
  }
  return Listed(shown, ", ");
}

// A size limit as the text gives it.
std::string SizeText(long long bytes) {
  if (bytes > 0 && bytes % (1LL << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " バイト";
}

}  // namespace

std::string NoticeText(const ReceiveResult& r) {
  std::vector<std::string> texts;
  if (!r.deletedUnread.empty())
    texts.push_back(
        "前回の受信で保存済みのメール " + std::to_string(r.deletedUnread.size()) +
        " 通を、受信し直さずにサーバーから削除しました (ID: " + IdList(r.deletedUnread) + ")");
  if (!r.tooLarge.empty()) {
    std::vector<std::string> each;
    // By its id and size, which stay while its number changes from call to
    // call (the calls of a pass then say the same, once).
    for (auto& m : r.tooLarge)
      each.push_back((m.uid.empty() ? "" : "ID: " + IdList({m.uid}) + "、") +
                     std::to_string(m.size) + " バイト");
    texts.push_back("大きさが上限の " + SizeText(r.sizeLimit) + " を超えるため、メール " +
                    std::to_string(r.tooLarge.size()) + " 通を受信せず、サーバーに残しました (" +
                    Listed(each, "; ") + ")");
  }
  return Listed(texts, " / ");
}

std::string FailureText(const ReceiveResult& r) {
  switch (r.failure) {
    case ReceiveFailure::None:
      return "";
    case ReceiveFailure::NoMail:
      return std::string(kNoNewMailText);
    case ReceiveFailure::BadServer:
      return "POP3 サーバーの指定が正しくありません (" + r.detail + ")";
    case ReceiveFailure::NoFolder:
      return "受信メールを保存するフォルダーがありません (" + r.detail + ")";
    case ReceiveFailure::Busy:
      return "同じフォルダーへの受信がほかで実行中です (" + r.detail + ")";
    case ReceiveFailure::CannotConnect:
      return "POP3 サーバーに接続できません (" + r.detail + ")";
    case ReceiveFailure::LoginRefused:
      return "POP3 サーバーがログインを拒否しました。ユーザー名とパスワードを確かめてください (" +
             r.detail + ")";
    case ReceiveFailure::TlsFailed:
      return "POP3 サーバーとの TLS 接続に失敗しました。サーバーの証明書を確かめてください (" +
             r.detail + ")";
    case ReceiveFailure::NoEncryption:
      return "POP3 サーバーが暗号化 (STLS) に対応していないため、パスワードを送らず、メールを受信"
             "しませんでした。メールはサーバーに残っています (" +
             r.detail + ")";
    case ReceiveFailure::ConnectionLost:
      return "POP3 サーバーとの接続が途中で切れました (" + r.detail + ")";
    case ReceiveFailure::ProtocolError:
      return "POP3 サーバーの応答が正しくありません (" + r.detail + ")";
    case ReceiveFailure::CannotSave:
      return "受信したメールを保存できません (" + r.detail + ")";
  }
  return "";
}

}  // namespace basp21
