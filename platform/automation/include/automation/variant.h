// Variant: the value that crosses every late-bound call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace automation {

class Object;
using ObjectPtr = std::shared_ptr<Object>;

struct Null {
  bool operator==(const Null&) const = default;
};

// A date as automation keeps it: days since 1899-12-30 00:00, local time,
// the fraction being the time of day.
struct Date {
  double days = 0;
  bool operator==(const Date&) const = default;
  static Date FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0);
  static Date Now();  // local time of this machine
};

class Variant;
using Array = std::vector<Variant>;

class Variant {
 public:
  enum class Type { Empty, Null, Bool, Int32, Double, Date, Text, Array, Object };

  Variant() = default;
  Variant(Null) : value_(Null{}) {}
  Variant(bool b) : value_(b) {}
  Variant(int32_t i) : value_(i) {}
  Variant(double d) : value_(d) {}
  Variant(Date d) : value_(d) {}
  Variant(std::string s) : value_(std::move(s)) {}
  Variant(std::string_view s) : value_(std::string(s)) {}
  Variant(const char* s) : value_(std::string(s)) {}
  Variant(Array a) : value_(std::move(a)) {}
  Variant(ObjectPtr o) : value_(std::move(o)) {}

  Type type() const { return static_cast<Type>(value_.index()); }
  bool IsEmpty() const { return type() == Type::Empty; }
  bool IsNull() const { return type() == Type::Null; }
  bool IsArray() const { return type() == Type::Array; }
  bool IsObject() const { return type() == Type::Object; }
  bool IsText() const { return type() == Type::Text; }

  // The automation conversion to text: empty gives "", a number its decimal
  // text, a boolean "True"/"False", a date its yyyy/mm/dd hh:mm:ss form.
  // Null, arrays and objects have no text form and raise.
  std::string ToText() const;

  // Conversion to a 32-bit integer (numbers round halves to even; texts must
  // be numeric). Raises on overflow or a value with no number form.
  int32_t ToInt32() const;
  double ToDouble() const;
  bool ToBool() const;

  // Accessors that raise a type mismatch when the variant holds another type.
  const Array& AsArray() const;
  Array& AsArray();
  const ObjectPtr& AsObject() const;
  const std::string& AsText() const;

  bool operator==(const Variant& other) const = default;

 private:
  std::variant<std::monostate, Null, bool, int32_t, double, Date, std::string, Array, ObjectPtr>
      value_;
};

const char* TypeName(Variant::Type type);

// A text that reads as a decimal number: surrounding spaces, a sign, a
// decimal point and an exponent are allowed; the empty text is not numeric.
std::optional<double> ParseNumber(std::string_view text);

// A number rounded to the nearest integer, halves to the even neighbour, as a
// 32-bit signed integer; nullopt when it does not fit.
std::optional<int32_t> RoundToInt32(double value);

}  // namespace automation
