// What each parser of outside input promises for any input at all, checked
// on one input at a time. The fuzzers of this folder feed these checks; the
// test suite replays, through the same checks, every input a fuzzer ever
// found wanting (tests/fuzz/findings/<check name>/).
#pragma once

#include <span>
#include <stdexcept>
#include <string_view>

namespace fuzzchecks {

// A promise that did not hold for the input; the text says which and how.
class Broken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct Check {
  std::string_view name;  // the fuzzer's name, and its folder of findings
  std::string_view what;  // one line for a person
  void (*run)(std::string_view input);
};

// Every check, in a fixed order. A check raises Broken when a promise fails;
// any other exception that leaves it is a fault of the code under test too.
std::span<const Check> All();
const Check* Find(std::string_view name);

}  // namespace fuzzchecks
