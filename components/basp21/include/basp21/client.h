// basp21::Client: the mail component's members as typed calls, for the
// program that creates it by ProgID. The calls stay late-bound (by member
// name, through Object::Call); what this adds is that the names, the
// arguments' order and the conversion of the result are written here once.
//
//   auto object = automation::CreateObject(basp21::kProgId);
//   basp21::Client mail(*object);
//   basp21::Result r = mail.RcvMail("host\t110", user, password, folder);
//   if (r.IsArray()) ... r.items are the full paths saved ...
//   else if (!r.NoNewMail()) ... r.text says what went wrong ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "automation/object.h"
#include "basp21/basp21.h"

namespace basp21 {

// What RcvMail, ReadMail and ReadHeader give: an array of texts (RcvMail's
// full paths, ReadMail's and ReadHeader's "name:value" items, or the values
// ReadHeaderFields asked for), or one text in its place, which says why
// there is none.
struct Result {
  std::vector<std::string> items;
  std::optional<std::string> text;  // set when the result was no array

  bool IsArray() const { return !text.has_value(); }
  // RcvMail's empty mailbox, with nothing else to say.
  bool NoNewMail() const { return text && *text == kNoNewMailText; }

  static Result Of(const automation::Variant& value) {
    Result r;
    if (!value.IsArray()) {
      r.text = value.ToText();
      return r;
    }
    r.items.reserve(value.AsArray().size());
    for (const auto& item : value.AsArray()) r.items.push_back(item.ToText());
    return r;
  }
};

class Client {
 public:
  explicit Client(automation::Object& component) : component_(component) {}

  // server is "host<TAB>port"; folder receives one file per message.
  Result RcvMail(const std::string& server, const std::string& user, const std::string& password,
                 const std::string& folder) {
    return Result::Of(component_.Call(
        kRcvMail,
        {automation::Variant(server), automation::Variant(user), automation::Variant(password),
         automation::Variant(kSaveAllCommand), automation::Variant(folder)}));
  }

  // Raises for a missing attachment folder and a mail past a limit.
  Result ReadMail(const std::string& file, const std::string& attachmentFolder) {
    return Result::Of(
        component_.Call(kReadMail, {automation::Variant(file), automation::Variant(""),
                                    automation::Variant(attachmentFolder)}));
  }

  Result ReadHeader(const std::string& file) {
    return Result::Of(component_.Call(kReadHeader, {automation::Variant(file)}));
  }

  // ReadHeader with a field name: the values of the header's fields of
  // that name, unfolded, encoded words left as written, topmost first.
  Result ReadHeaderFields(const std::string& file, const std::string& fieldName) {
    return Result::Of(
        component_.Call(kReadHeader, {automation::Variant(file), automation::Variant(fieldName)}));
  }

 private:
  automation::Object& component_;
};

}  // namespace basp21
