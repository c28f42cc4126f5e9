// quillpostdll::Client: the members of ActiveX as typed calls, for the
// program that creates it by ProgID. The calls stay late-bound (by member
// name, through Object::Call); the names and conversions are written here
// once. The methods keep the members' own names, so that a search for one
// finds both sides.
//
//   auto object = automation::CreateObject(quillpostdll::kProgId);
//   quillpostdll::Client library(*object);
//   std::string title = library.myRegRead("HKLM\\Software\\Quillpost3\\", "thisisTitle");
#pragma once

#include <string>

#include "automation/object.h"
#include "quillpostdll/activex.h"

namespace quillpostdll {

class Client {
 public:
  explicit Client(automation::Object& activeX) : activeX_(activeX) {}

  // The registry value named by base followed directly by name, as text;
  // "" when it is missing or has no text form.
  std::string myRegRead(const std::string& base, const std::string& name) {
    return activeX_.Call(kMyRegRead, {automation::Variant(base), automation::Variant(name)})
        .ToText();
  }

  // The node's value as text; "" for a node without one.
  std::string myGetXMLObjData(const automation::ObjectPtr& node) {
    return activeX_.Call(kMyGetXMLObjData, {automation::Variant(node)}).ToText();
  }

  // Appends to parent an element `name` that holds text ("NoData" for an
  // empty text), made by document.
  void WriteXMLSub(const automation::ObjectPtr& document, const automation::ObjectPtr& parent,
                   const std::string& name, const std::string& text) {
    activeX_.Call(kWriteXMLSub, {automation::Variant(document), automation::Variant(parent),
                                 automation::Variant(name), automation::Variant(text)});
  }

  // The feed of the diary, as CreateRSSFile2 builds it with the list maximum
  // 100; prefix is the one the entries' element names begin with ("M_").
  void CreateRSSFile(const std::string& feed, const std::string& diary, const std::string& title,
                     const std::string& link, const std::string& prefix) {
    activeX_.Call(kCreateRSSFile, {automation::Variant(feed), automation::Variant(diary),
                                   automation::Variant(title), automation::Variant(link),
                                   automation::Variant(prefix)});
  }

  // The feed of the newest listCountMax + 1 entries of the diary (a number's
  // text, as the window holds it; below 1 or past the last: all of them).
  void CreateRSSFile2(const std::string& feed, const std::string& diary, const std::string& title,
                      const std::string& link, const std::string& prefix,
                      const std::string& listCountMax) {
    activeX_.Call(kCreateRSSFile2,
                  {automation::Variant(feed), automation::Variant(diary),
                   automation::Variant(title), automation::Variant(link),
                   automation::Variant(prefix), automation::Variant(listCountMax)});
  }

 private:
  automation::Object& activeX_;
};

}  // namespace quillpostdll
