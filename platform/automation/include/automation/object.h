// Object: a late-bound automation object, called by member name.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/error.h"
#include "automation/variant.h"

namespace automation {

enum class CallKind { Method, PropertyGet, PropertyPut };

// Every automation object. Member names compare without case, as automation
// does. Arguments are passed by reference; a member may read them only.
class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;

  // The dispatch entry: every late-bound call ends here. A method call of a
  // property reads it; a property put passes the new value as the last
  // argument. Raises Error (kMemberNotFound for an unknown name).
  virtual Variant Invoke(std::string_view member, CallKind kind, std::span<Variant> args) = 0;

  // The class name, for messages.
  virtual std::string TypeName() const = 0;

  Variant Call(std::string_view member, std::vector<Variant> args = {});
  Variant Get(std::string_view member, std::vector<Variant> args = {});
  void Put(std::string_view member, Variant value);
};

// Names compare without case (ASCII, as member names are).
std::string FoldMemberName(std::string_view name);

// Dispatch: an Object whose members are registered by name in a table.
// Subclasses fill the table in their constructor:
//   Method("Load", [this](Args a) { return Load(a.Text(0)); });
//   Property("async", getter, setter);
class Dispatch : public Object {
 public:
  // The arguments of one call, with checked access by position.
  class Args {
   public:
    explicit Args(std::span<Variant> args, std::string_view member)
        : args_(args), member_(member) {}
    size_t size() const { return args_.size(); }
    bool Has(size_t i) const { return i < args_.size() && !args_[i].IsEmpty(); }
    Variant& operator[](size_t i) const;
    std::string Text(size_t i) const { return (*this)[i].ToText(); }
    std::string TextOr(size_t i, std::string fallback) const {
      return Has(i) ? Text(i) : std::move(fallback);
    }
    ObjectPtr ObjectArg(size_t i) const;

   private:
    std::span<Variant> args_;
    std::string_view member_;
  };

  using Handler = std::function<Variant(const Args&)>;
  using Setter = std::function<void(const Variant&)>;

  Variant Invoke(std::string_view member, CallKind kind, std::span<Variant> args) override;

 protected:
  void Method(std::string_view name, Handler handler);
  void Property(std::string_view name, Handler getter, Setter setter = nullptr);

 private:
  struct Member {
    Handler call;
    Setter put;
  };
  std::map<std::string, Member, std::less<>> members_;
};

}  // namespace automation
