// qpcall: one late-bound call from a shell, for scripts, cron jobs and the
// web pages.
//
//   qpcall PROGID MEMBER [ARG...]
//
// Creates the object by its ProgID, calls MEMBER with every ARG as a text and
// prints the result as text: an array one item a line, an empty result
// nothing at all. A failure prints the error's description on standard error
// and exits with 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "automation/create.h"
#include "automation/error.h"

namespace {

constexpr const char* kUsage =
    "Usage: qpcall PROGID MEMBER [ARG...]\n"
    "  creates PROGID, calls MEMBER with the ARGs as texts and prints the result\n"
    "  (an array one item a line). Example:\n"
    "  qpcall QuillpostDLL.ActiveX myRegRead 'HKLM\\Software\\Quillpost3\\' POP3Interval\n"
    "  qpcall --help prints this, qpcall --version the version.\n";

// Items of an array are printed one a line; an item with no text form is
// refused rather than printed as something it is not.
void Print(const automation::Variant& v, bool topLevel) {
  using Type = automation::Variant::Type;
  switch (v.type()) {
    case Type::Empty:
    case Type::Null:
      if (!topLevel) std::cout << "\n";
      return;
    case Type::Array:
      for (const auto& item : v.AsArray()) Print(item, false);
      return;
    case Type::Object:
      throw automation::Error(automation::kTypeMismatch,
                              "the result is an object, which has no text to print");
    default: {
      const std::string text = v.ToText();
      if (topLevel && text.empty()) return;
      std::cout << text << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "/?")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "qpcall (Quillpost3) " QP_VERSION "\n";
    return 0;
  }
  if (argc < 3) {
    std::cerr << kUsage;
    return 1;
  }
  try {
    auto object = automation::CreateObject(argv[1]);
    std::vector<automation::Variant> args;
    for (int i = 3; i < argc; ++i) args.emplace_back(std::string(argv[i]));
    Print(object->Call(argv[2], std::move(args)), true);
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const automation::Error& e) {
    std::cerr << "qpcall: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "qpcall: " << e.what() << "\n";
  }
  return 1;
}
