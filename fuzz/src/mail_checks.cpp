// The mail component and the address and date helper, called late-bound as
// the intake calls them.
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "automation/error.h"
#include "basp21/basp21.h"
#include "checks_impl.h"
#include "letterwise/letterwise.h"
#include "scratch.h"

namespace fuzzchecks {
namespace fs = std::filesystem;
namespace {

using automation::Variant;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The item name as the importer tells names apart: before the first colon,
// without surrounding blanks, in any case.
std::string ItemName(std::string_view item) {
  std::string_view name = item.substr(0, item.find(':'));
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return Lower(name);
}

// A file item names a regular file that the call wrote straight into the
// attachment folder; the folder holds nothing else.
void CheckFiles(const std::vector<std::string>& files, const fs::path& folder) {
  std::set<fs::path> named;
  for (const auto& f : files) {
    fs::path p(f);
    if (!p.is_absolute() || p.parent_path() != folder)
      Fail("file item " + Shown(f) + " is not directly inside " + folder.string());
    std::string leaf = p.filename().string();
    if (leaf.empty() || leaf == "." || leaf == ".." || HasControl(leaf) || !IsUtf8(leaf))
      Fail("file item " + Shown(f) + " has a bad file name");
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      Fail("file item " + Shown(f) + " is not a regular file");
    if (!named.insert(p).second) Fail("file item " + Shown(f) + " is listed twice");
  }
  for (const auto& e : fs::directory_iterator(folder))
    if (!named.count(e.path()))
      Fail("the attachment folder holds " + Shown(e.path().filename().string()) +
           ", which no file item names");
}

void ReadMailItems(std::string_view input) {
  const fs::path mail = Fresh("mail.eml");
  const fs::path folder = Fresh("attach");
  WriteBytes(mail, input);
  fs::create_directory(folder);
  static const automation::ObjectPtr component = basp21::CreateComponent();
  Variant result;
  try {
    result = component->Call("ReadMail",
                             {Variant(mail.string()), Variant(""), Variant(folder.string())});
  } catch (const automation::Error& e) {
    // A mail past a limit is refused with a reason the failed folder keeps.
    if (e.description().empty()) Fail("ReadMail raised without a reason");
    return;
  }
  // The header alone, as the intake reads it before the whole mail: an
  // array exactly when ReadMail gives one.
  const Variant header = component->Call("ReadHeader", {Variant(mail.string())});
  if (header.IsArray() != result.IsArray())
    Fail(std::string("ReadHeader gave ") + (header.IsArray() ? "an array" : "a text") +
         " where ReadMail gave " + (result.IsArray() ? "an array" : "a text"));
  // One field's values as written, from the same reading of the header:
  // an array exactly when the items are one, a value for each field of
  // the name, each on one line.
  const Variant fields =
      component->Call("ReadHeader", {Variant(mail.string()), Variant("Authentication-Results")});
  if (fields.IsArray() != header.IsArray())
    Fail(std::string("ReadHeader with a field name gave ") +
         (fields.IsArray() ? "an array" : "a text") + " where without one it gave " +
         (header.IsArray() ? "an array" : "a text"));
  if (fields.IsArray()) {
    size_t named = 0;
    for (const Variant& v : header.AsArray())
      named += ItemName(v.AsText()) == "authentication-results";
    if (fields.AsArray().size() != named)
      Fail(std::to_string(fields.AsArray().size()) + " Authentication-Results values for " +
           std::to_string(named) + " such items");
    for (const Variant& v : fields.AsArray())
      if (!IsUtf8(v.AsText()) || v.AsText().find_first_of("\r\n") != std::string::npos)
        Fail("the field value " + Shown(v.AsText()) + " is not one line of UTF-8");
  }
  if (result.IsText()) {  // no mail at all: a reason for the window
    if (!IsUtf8(result.AsText())) Fail("the reason " + Shown(result.AsText()) + " is not UTF-8");
    if (!IsUtf8(header.AsText())) Fail("the reason " + Shown(header.AsText()) + " is not UTF-8");
    return;
  }
  const automation::Array& items = result.AsArray();
  // ReadHeader's items are ReadMail's before the body (a Date of the time
  // of reading may tick between the calls).
  const automation::Array& heads = header.AsArray();
  for (size_t i = 0; i <= heads.size(); ++i) {
    const bool headEnds = i == heads.size();
    const bool bodyHere = i < items.size() && ItemName(items[i].AsText()) == "body";
    if (headEnds || bodyHere) {
      if (headEnds != bodyHere)
        Fail("ReadHeader gave " + std::to_string(heads.size()) +
             " items, not those before ReadMail's body");
      break;
    }
    const std::string& h = heads[i].AsText();
    const std::string& m = items[i].AsText();
    if (h != m && !(h.starts_with("Date:") && m.starts_with("Date:")))
      Fail("ReadHeader item " + Shown(h) + " differs from ReadMail's " + Shown(m));
  }
  size_t bodies = 0, dates = 0;
  bool afterBody = false, namesDue = false;
  std::vector<std::string> files;
  for (const Variant& v : items) {
    if (namesDue && ItemName(v.AsText()) != "filename")
      Fail("file item without the filename item after it");
    const std::string& item = v.AsText();
    if (item.find(':') == std::string::npos) Fail("item " + Shown(item) + " has no colon");
    if (!IsUtf8(item)) Fail("item " + Shown(item) + " is not UTF-8");
    std::string_view rawName = std::string_view(item).substr(0, item.find(':'));
    if (HasControl(rawName)) Fail("item name " + Shown(rawName) + " holds a control character");
    std::string name = ItemName(item);
    std::string value = item.substr(item.find(':') + 1);
    if (name == "body") {
      ++bodies;
      afterBody = true;
    } else if (name == "file") {
      if (!afterBody) Fail("file item " + Shown(item) + " comes before the body");
      files.push_back(value);
      namesDue = true;
      continue;
    } else if (name == "filename") {
      if (!namesDue) Fail("filename item " + Shown(item) + " follows no file item");
      namesDue = false;
      if (value.empty() || value.find_first_of("/\\") != std::string::npos || HasControl(value))
        Fail("filename item " + Shown(item) + " is no safe file name");
    } else if (afterBody) {
      Fail("item " + Shown(item) + " comes after the body, where only file items belong");
    } else if (name == "date") {
      ++dates;
      if (rawName != "Date" || !IsFixedFormDate(value))
        Fail("Date item " + Shown(item) + " is not \"Date:yyyy/mm/dd hh:mm:ss\"");
    }
  }
  if (namesDue) Fail("the last file item has no filename item after it");
  if (bodies != 1) Fail(std::to_string(bodies) + " body items instead of one");
  if (dates != 1) Fail(std::to_string(dates) + " Date items instead of one");
  CheckFiles(files, folder);
}

// An address holds an at sign or is empty; a date comes back in the fixed
// form or the call fails, both for a text and for a number of days.
void AddressAndDate(std::string_view input) {
  static const automation::ObjectPtr helper = letterwise::CreateComponent();
  std::string text(input);
  Variant address = helper->Call("NetGetMailAddress", {Variant(text)});
  if (!address.IsText()) Fail("NetGetMailAddress gave no text");
  const std::string& a = address.AsText();
  if (!a.empty() && a.find('@') == std::string::npos)
    Fail("NetGetMailAddress(" + Shown(text) + ") gave " + Shown(a) + ", which holds no @");

  auto decode = [&](const Variant& given, const std::string& shown) {
    Variant out;
    try {
      out = helper->Call("DateDecode", {given, Variant(int32_t{3})});
    } catch (const automation::Error&) {
      return;  // the failure value
    }
    if (!out.IsText() || !IsFixedFormDate(out.AsText()))
      Fail("DateDecode(" + shown + ") gave " + Shown(out.IsText() ? out.AsText() : "?") +
           ", not yyyy/mm/dd hh:mm:ss");
  };
  decode(Variant(text), Shown(text));
  if (input.size() >= sizeof(double)) {
    double days;
    std::memcpy(&days, input.data(), sizeof days);
    decode(Variant(days), std::to_string(days));
  }
}

}  // namespace

const Check kReadMail = {"readmail",
                         "ReadMail over a mail file: one body, one Date in the fixed form, valid "
                         "UTF-8 items, file items that are the call's own files in the folder; "
                         "ReadHeader gives the items before the body, and one field's values "
                         "on one line each",
                         ReadMailItems};
const Check kAddressDate = {"address_date",
                            "NetGetMailAddress gives an address with @ or nothing; DateDecode "
                            "gives the fixed form or fails",
                            AddressAndDate};

}  // namespace fuzzchecks
