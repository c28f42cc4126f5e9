/*
 * Routes late-bound calls by member name to handlers held in a table. Call, Get and Put pack their
 * arguments into a vector and go through the virtual Invoke, which Dispatch answers by folding the
 * name, finding the entry and running its getter or setter. Registration folds names the same way,
 * so a lookup matches in whatever case the caller writes it.
 */
#include "automation/object.h"

namespace automation {

std::string FoldMemberName(std::string_view name) {
  std::string out(name);
  // Only A to Z change, whatever the locale: 'A' (65) becomes 'a' (97).
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

Variant Object::Call(std::string_view member, std::vector<Variant> args) {
  return Invoke(member, CallKind::Method, args);
}

Variant Object::Get(std::string_view member, std::vector<Variant> args) {
  return Invoke(member, CallKind::PropertyGet, args);
}

void Object::Put(std::string_view member, Variant value) {
  std::vector<Variant> args{std::move(value)};
  Invoke(member, CallKind::PropertyPut, args);
}

Variant& Dispatch::Args::operator[](size_t i) const {
  if (i >= args_.size())
    throw Error(kInvalidArgument,
                "Argument not optional: " + std::string(member_) + " needs argument " +
                    std::to_string(i + 1));
  return args_[i];
}

ObjectPtr Dispatch::Args::ObjectArg(size_t i) const {
  auto& v = (*this)[i];
  // An Object variant can hold a null pointer, so both checks are needed to give handlers a usable
  // object.
  if (!v.IsObject() || !v.AsObject())
    throw Error(kTypeMismatch, "Object required: argument " + std::to_string(i + 1) + " of " +
                                   std::string(member_));
  return v.AsObject();
}

void Dispatch::Method(std::string_view name, Handler handler) {
  members_[FoldMemberName(name)] = Member{std::move(handler), nullptr};
}

// Registering a name again replaces the earlier entry. Without a setter the property is read-only,
// because Invoke refuses the put.
void Dispatch::Property(std::string_view name, Handler getter, Setter setter) {
  members_[FoldMemberName(name)] = Member{std::move(getter), std::move(setter)};
}

Variant Dispatch::Invoke(std::string_view member, CallKind kind, std::span<Variant> args) {
  auto it = members_.find(FoldMemberName(member));
  if (it == members_.end())
    throw Error(kMemberNotFound, "Object doesn't support this property or method: " +
                                     TypeName() + "." + std::string(member));
  if (kind == CallKind::PropertyPut) {
    if (!it->second.put || args.empty())
      throw Error(kMemberNotFound,
                  "Property cannot be assigned: " + TypeName() + "." + std::string(member));
    it->second.put(args.back());
    return {};
  }
  return it->second.call(Args(args, member));
}

}  // namespace automation
