// The Authentication-Results reader and the decision on any field at all.
// The input is the field's value, optionally followed by a NUL and a From
// address (no field holds a NUL). What is promised beyond not failing: the
// canonical form reads back as the same field and prints the same; the
// decision depends on what the field says, not on how it is written; a
// field below the counted one changes nothing; pinned to the field's own
// authserv-id, the decision is the one about the topmost field; the detail
// is one line.
#include <string>
#include <vector>

#include "checks_impl.h"
#include "mailauth/authentication.h"
#include "results.h"
#include "text.h"

namespace fuzzchecks {
namespace {

using mailauth::Decide;
using mailauth::Decision;

void Same(const Decision& a, const Decision& b, const std::string& what) {
  if (a.verdict != b.verdict || a.detail != b.detail)
    throw Broken(what + ": \"" + a.detail + "\" against \"" + b.detail + "\"");
}

void CheckAuthResults(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string field(input.substr(0, nul));
  const std::vector<std::string> from = {
      nul == std::string_view::npos ? "writer@example.jp" : std::string(input.substr(nul + 1))};
  const std::vector<std::string> fields = {field};

  const auto read = mailauth::ParseAuthResults(field);
  const Decision decision = Decide(fields, from, "");
  if (decision.detail.find_first_of("\r\n") != std::string::npos)
    throw Broken("the detail is not one line: " + decision.detail);
  if (!read) {
    if (decision.verdict != mailauth::Verdict::NoField)
      throw Broken("an unreadable field counted: " + decision.detail);
    return;
  }

  const std::string printed = mailauth::PrintAuthResults(*read);
  const auto again = mailauth::ParseAuthResults(printed);
  if (!again) throw Broken("the canonical form does not read: " + printed);
  if (!(*again == *read)) throw Broken("the canonical form reads as another field: " + printed);
  if (mailauth::PrintAuthResults(*again) != printed)
    throw Broken("the canonical form prints otherwise: " + printed);
  Same(decision, Decide(std::vector<std::string>{printed}, from, ""),
       "the canonical form decides otherwise");

  // A sender's field below the provider's, with every pass it could wish.
  const std::string domain = from[0].substr(from[0].rfind('@') + 1);
  const std::vector<std::string> withForged = {
      field, "forger.example; dmarc=pass header.from=" + domain + "; dkim=pass header.d=" + domain +
                 "; spf=pass smtp.mailfrom=" + domain};
  Same(decision, Decide(withForged, from, ""), "a field below the topmost one counted");

  const std::string& id = read->authServId;
  if (mailauth::IsFirstVersion(read->version) && !id.empty() && mailauth::TrimBlanks(id) == id &&
      !mailauth::EqualsIgnoringAsciiCase(id, "forger.example"))
    Same(decision, Decide(withForged, from, id), "the field's own authserv-id decides otherwise");
}

}  // namespace

const Check kAuthResults = {"auth_results",
                            "Authentication-Results: read, printed and read back; the decision",
                            CheckAuthResults};

}  // namespace fuzzchecks
