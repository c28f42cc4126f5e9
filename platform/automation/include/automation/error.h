// Error: how a failed automation call reaches a late-bound caller.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace automation {

// Codes follow the automation conventions, so that scripts that test them
// keep working. The description is what a person reads.
enum ErrorCode : int32_t {
  kTypeMismatch = 13,
  kInvalidUseOfNull = 94,
  kOverflow = 6,
  kFileNotFound = 53,
  kPathNotFound = 76,
  kFileExists = 58,
  kPermissionDenied = 70,
  kCannotCreateObject = 429,
  kMemberNotFound = 438,
  kInvalidArgument = 5,
  kNotImplemented = 445,
  kUnexpected = -2147418113,  // E_UNEXPECTED
};

class Error : public std::runtime_error {
 public:
  Error(int32_t code, std::string description, std::string source = {})
      : std::runtime_error(description),
        code_(code),
        description_(std::move(description)),
        source_(std::move(source)) {}

  int32_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const std::string& source() const { return source_; }

 private:
  int32_t code_;
  std::string description_;
  std::string source_;
};

}  // namespace automation
