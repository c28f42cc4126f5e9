// Runs a program of the build with its arguments passed as they are (no
// shell in between), its output and errors kept apart.
#pragma once

#include <string>
#include <vector>

namespace toolstest {

struct Result {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Standard input is `input` through a pipe, so the program sees no terminal.
Result RunTool(const std::string& tool, const std::vector<std::string>& args,
               const std::string& input = "");

// The same with standard input on a pseudo-terminal that has `typed` waiting
// on it, as if a person had typed it.
Result RunAtTerminal(const std::string& tool, const std::vector<std::string>& args,
                     const std::string& typed);

}  // namespace toolstest
