// Inside the document layer: the member tables of its object classes.
// Only the layer's own sources include this.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "automation/error.h"
#include "automation/object.h"

// The layer's own, shared between its sources and not exported from the
// shared library: other code reaches the layer through include/ alone.
#pragma GCC visibility push(hidden)

namespace xml::internal {

// Member tables shared by all objects of one class: node objects are made by
// the thousand, so they must not each build a table of their own.

template <class T>
class Members {
 public:
  using Getter = automation::Variant (T::*)(const automation::Dispatch::Args&);
  using Setter = void (T::*)(const automation::Variant&);
  Members& Add(std::string_view name, Getter get, Setter put = nullptr) {
    map_[automation::FoldMemberName(name)] = {get, put};
    return *this;
  }
  automation::Variant Invoke(T& self, std::string_view member, automation::CallKind kind,
                             std::span<automation::Variant> args) const {
    auto it = map_.find(automation::FoldMemberName(member));
    if (it == map_.end())
      throw automation::Error(automation::kMemberNotFound,
                              "Object doesn't support this property or method: " + self.TypeName() +
                                  "." + std::string(member));
    if (kind == automation::CallKind::PropertyPut) {
      if (!it->second.put || args.empty())
        throw automation::Error(
            automation::kMemberNotFound,
            "Property cannot be assigned: " + self.TypeName() + "." + std::string(member));
      (self.*(it->second.put))(args.back());
      return {};
    }
    return (self.*(it->second.get))(automation::Dispatch::Args(args, member));
  }

 private:
  struct Entry {
    Getter get;
    Setter put;
  };
  std::map<std::string, Entry, std::less<>> map_;
};

}  // namespace xml::internal

#pragma GCC visibility pop
