// The Authentication-Results field as the receiving server writes it
// (RFC 8601): who wrote it, and one result per method it ran. Only the
// module and its tests and fuzzer include this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailauth {

// ptype.property=pvalue, as in "header.d=example.jp". The two names are
// lower-cased; the value is what it means: quotes and quoted pairs
// resolved, comments and folds dropped, "user@domain" joined.
struct Property {
  std::string type;
  std::string name;
  std::string value;
  bool operator==(const Property&) const = default;
};

// method[/version]=result [reason=...] [properties], as in
// "dkim=pass header.d=example.jp". Method and result are lower-cased.
struct MethodResult {
  std::string method;
  std::string version;  // the digits as written; empty when none was given
  std::string result;
  std::optional<std::string> reason;
  std::vector<Property> properties;

  // The value of the first property type.name (given lower-cased), or null.
  const std::string* Find(std::string_view type, std::string_view name) const;
  bool operator==(const MethodResult&) const = default;
};

struct AuthResults {
  std::string authServId;             // quotes resolved; compared without letter case
  std::string version;                // the field's version digits; empty when none was given
  std::vector<MethodResult> results;  // empty: the field says "none"
  bool operator==(const AuthResults&) const = default;
};

// The field's value (what follows "Authentication-Results:", folded or
// unfolded). Nothing when it does not follow the grammar: such a field is
// as good as absent. One pass over the value; comments nest to any depth
// without recursion. Beyond the grammar, one ";" after the last result is
// accepted and "/" in a property's unquoted value, as some servers write
// them, and UTF-8 where the grammar takes letters or text, as header
// fields may carry it.
std::optional<AuthResults> ParseAuthResults(std::string_view value);

// The field in one canonical form: no comments, one blank between the
// parts, values quoted only when they must be. It reads back as the same.
std::string PrintAuthResults(const AuthResults& field);

// A version that this reader understands: none given, or 1 (leading
// zeros allowed). A field or method of another version is ignored.
bool IsFirstVersion(std::string_view digits);

}  // namespace mailauth
