#include "basp21/basp21.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "charset.h"
#include "readmail.h"
#include "receive.h"

namespace basp21 {
namespace {

class Component : public automation::Dispatch {
 public:
  Component() {
    // RcvMail(server "host<TAB>port", user, password, command, folder).
    Method(kRcvMail, [this](const Args& a) -> automation::Variant {
      std::string command = a.Text(3);
      if (strcasecmp(command.c_str(), std::string(kSaveAllCommand).c_str()) != 0)
        throw automation::Error(automation::kInvalidArgument,
                                "RcvMail: unknown command \"" + command + "\" (SAVEALLD expected)",
                                kErrorSource);
      // The paths handed back are full paths, whatever form the folder has.
      std::error_code ec;
      std::filesystem::path folder = std::filesystem::absolute(a.Text(4), ec);
      ReceiveRequest request{a.Text(0), a.Text(1), a.Text(2),
                             ec ? std::filesystem::path(a.Text(4)) : folder};
      ReceiveResult result = Receive(request);
      // The reason may quote the server's own reply: valid text all the same.
      std::string text = RepairUtf8(FailureText(result));
      // What a call did to the mailbox beside saving (a message deleted
      // unread, one left there) reaches the text the caller shows at the
      // end, as a failure does.
      Keep(RepairUtf8(NoticeText(result)));
      if (result.saved.empty()) return automation::Variant(Shown(text, result.failure));
      // Files saved before a failure are handed back; the failure is kept
      // for the first call that has no files to hand back, whose text is
      // the one the caller shows.
      Keep(text);
      return Result(std::move(result.saved), {});
    });
    // ReadMail(mail file, "", attachment folder); the second argument has
    // no use here and is not read.
    Method(kReadMail, [](const Args& a) -> automation::Variant {
      std::string why;
      std::error_code ec;
      std::filesystem::path folder = std::filesystem::absolute(a.Text(2), ec);
      return Result(ReadMailItems(a.Text(0), ec ? std::filesystem::path(a.Text(2)) : folder,
                                  ReadLimits{}, &why),
                    why);
    });
    // ReadHeader(mail file[, field name]): the header items alone, from
    // the file's beginning; nothing is unpacked. With a field name, the
    // values of the fields of that name as the header writes them.
    Method(kReadHeader, [](const Args& a) -> automation::Variant {
      std::string why;
      const std::string name = a.TextOr(1, "");
      if (!name.empty())
        return Result(ReadHeaderFieldValues(a.Text(0), name, ReadLimits{}, &why), why);
      return Result(ReadHeaderItems(a.Text(0), ReadLimits{}, &why), why);
    });
  }
  std::string TypeName() const override { return "BASP21"; }

 private:
  // The items as an array, or the reason as a text.
  static automation::Variant Result(std::optional<std::vector<std::string>> items,
                                    const std::string& why) {
    if (!items) return automation::Variant(RepairUtf8(why));
    automation::Array out;
    out.reserve(items->size());
    for (auto& item : *items) out.emplace_back(std::move(item));
    return automation::Variant(std::move(out));
  }

  // A text for the end, once: the calls of one pass may each say the same
  // (a message too large stays on the server for all of them).
  void Keep(const std::string& text) {
    if (!text.empty() && std::find(kept_.begin(), kept_.end(), text) == kept_.end())
      kept_.push_back(text);
  }

  // The text of a call that saved nothing, after what the calls before it
  // that handed back files had to say (and its own notice): "no mail" adds
  // nothing to those, any other failure follows them.
  std::string Shown(const std::string& text, ReceiveFailure failure) {
    std::vector<std::string> texts = std::exchange(kept_, {});
    if (texts.empty() || (failure != ReceiveFailure::NoMail &&
                          std::find(texts.begin(), texts.end(), text) == texts.end()))
      texts.push_back(text);
    std::string shown;
    for (auto& t : texts) shown += (shown.empty() ? "" : " / ") + t;
    return shown;
  }

  std::vector<std::string> kept_;
};

}  // namespace

automation::ObjectPtr CreateComponent() { return std::make_shared<Component>(); }

}  // namespace basp21
