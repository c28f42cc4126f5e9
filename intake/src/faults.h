// How a pass fails, graded by how much is broken; each kind is caught where
// its remedy is:
//   SettingFault  a setting that cannot work. The pass stops before any mail
//                 is touched; every mail stays where it is until the setting
//                 is mended. Caught by CheckMail (shown in Label16).
//   MailFault     one mail that cannot become an entry. That mail goes to the
//                 failed folder with the reason, in Japanese like the window,
//                 and what the writer can do; the batch goes on. Caught by
//                 ImportMail around each mail.
//   PassStop      the pass cannot go on (the diary cannot be read or written,
//                 the counter is exhausted). What is not finished waits in
//                 the mail folder for the next pass. Caught by CheckMail.
// Whatever fails while one mail is read or built is that mail's fault;
// ForThisMail turns the error into a MailFault.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "automation/error.h"
#include "settings/text.h"

namespace intake {

class IntakeFault : public automation::Error {
 public:
  IntakeFault(int32_t code, std::string description)
      : automation::Error(code, std::move(description), std::string(settings::kProgramName)) {}
};

class SettingFault : public IntakeFault {
 public:
  // `setting` is the value name, shown with the reason.
  SettingFault(std::string_view setting, const std::string& why);
};

class MailFault : public IntakeFault {
 public:
  // `what` keeps the mail out of the diary and `advice` says what the
  // writer can do, both as the window would say it; `detail` is the
  // technical detail (an outside error's own words), if any. The
  // description is what, followed by the detail in parentheses.
  MailFault(int32_t code, const std::string& what, std::string advice,
            const std::string& detail = {})
      : IntakeFault(code, detail.empty() ? what : what + " (" + detail + ")"),
        advice_(std::move(advice)) {}
  const std::string& advice() const { return advice_; }

 private:
  std::string advice_;
};

// The advice of a mail fault that may go away: the mail can be tried again.
std::string TryAgainAdvice();

// The mail fault for an error raised while a mail was read or built: a
// limit of the mail component is named as one, anything else is told as
// an error with its own words after it.
MailFault MailFaultOf(const std::exception& e);

class PassStop : public IntakeFault {
 public:
  PassStop(int32_t code, const std::string& why) : IntakeFault(code, why) {}
};

// The counter has reached the largest 32-bit number: no number is left for
// the next attachment or entry.
inline constexpr int32_t kLargestNumber = 2147483647;
class CounterExhausted : public PassStop {
 public:
  CounterExhausted();
};

// Runs a step whose outside calls may fail: their error becomes a fault of
// the given kind, and the graded ones pass as they are.
template <typename Fault, typename Step>
auto FailingAs(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const IntakeFault&) {
    throw;
  } catch (const automation::Error& e) {
    throw Fault(e.code(), settings::Describe(e));
  }
}

// A step of reading or building one mail's entry: its failure is the mail's,
// whatever it raises. A component that trips over a hostile mail may raise
// anything (an out_of_range from a string it cut wrong), and a batch that
// stopped on it would meet the same mail first at every later pass. Only a
// lack of memory is the machine's, not the mail's: the pass stops there and
// every mail waits.
template <typename Step>
auto ForThisMail(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const IntakeFault&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw MailFaultOf(e);
  }
}

// A step on the diary or the counter: its failure stops the pass.
template <typename Step>
auto ForThePass(Step&& step) -> decltype(step()) {
  return FailingAs<PassStop>(std::forward<Step>(step));
}

}  // namespace intake
