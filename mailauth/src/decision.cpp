// Which Authentication-Results fields count, and what they say about the
// From domains. The rules are in mailauth/authentication.h; why they are
// so is said here where it is not plain.
#include <algorithm>
#include <string>
#include <vector>

#include "mailauth/authentication.h"
#include "results.h"
#include "text.h"

namespace mailauth {

namespace {

// A field may report any number of signatures; the detail names the first
// few, so that a reason stays one readable line.
constexpr size_t kMostShownResults = 6;

// A domain as compared: ASCII letters lower-cased, one trailing dot (the
// root) dropped.
std::string DomainKey(std::string_view domain) {
  domain = TrimBlanks(domain);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return AsciiLower(domain);
}

// The domain of "local@domain", of "@domain", or a bare domain.
std::string DomainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  return DomainKey(at == std::string_view::npos ? address : address.substr(at + 1));
}

bool HasTwoLabels(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find("..") != std::string_view::npos) return false;
  return domain.find('.') != std::string_view::npos;
}

// Relaxed alignment without a list of public suffixes: the domain that
// passed is the From domain or a parent of it, and no bare top-level
// domain. A parent such as "co.jp" cannot pass for anyone: only the
// registry could sign for it or publish its SPF record.
bool Aligned(std::string_view passed, std::string_view from) {
  if (!HasTwoLabels(passed)) return false;
  if (from == passed) return true;
  return from.size() > passed.size() && from.ends_with(passed) &&
         from[from.size() - passed.size() - 1] == '.';
}

bool IsKnownMethod(const MethodResult& r) {
  return (r.method == "dkim" || r.method == "spf" || r.method == "dmarc") &&
         IsFirstVersion(r.version);
}

// A result of a method this module knows, with the domain it speaks for.
struct Known {
  const MethodResult* result;
  std::string_view property;  // "header.d", ...; empty when the result names none
  std::string domain;         // compared form
  std::string summary;        // "dkim=pass header.d=example.jp", for the detail
  std::string shown;          // the property's value as the field gives it, on one line
};

Known KnownOf(const MethodResult& r) {
  Known k{&r, {}, {}, r.method + "=" + r.result, {}};
  auto from = [&](std::string_view property, const std::string* value, bool address) {
    if (!value) return;
    // Of an address only the domain is shown: the local part is the
    // sender's to choose, and only the domain counts.
    k.property = property;
    k.domain = address ? DomainOf(*value) : DomainKey(*value);
    k.shown = OneLine(address ? k.domain : *value);
    k.summary += " " + std::string(property) + "=" + k.shown;
  };
  if (r.method == "dkim") {
    // A provider that names only the signing identity (header.i) names a
    // domain at or below the signing domain: aligned, it aligns the
    // signature too.
    if (const std::string* d = r.Find("header", "d"))
      from("header.d", d, false);
    else
      from("header.i", r.Find("header", "i"), true);
  } else if (r.method == "spf") {
    from("smtp.mailfrom", r.Find("smtp", "mailfrom"), true);
  } else {
    // A domain, by the method's definition; from a server that writes
    // the whole address, its domain.
    from("header.from", r.Find("header", "from"), true);
  }
  return k;
}

struct DomainVerdict {
  bool authenticated = false;
  std::string detail;
};

DomainVerdict ForDomain(const std::vector<Known>& known, const std::string& from,
                        bool oneFromDomain, bool saidNone) {
  if (from.empty()) return {false, "no domain in the From address"};
  // DMARC is the From domain's owner's own rule over SPF and DKIM: a
  // failure settles it, even where a pass below would align by the looser
  // rule here (a domain that asks for strict alignment).
  const Known* dmarcPass = nullptr;
  for (const Known& k : known) {
    if (k.result->method != "dmarc") continue;
    // Without header.from the result is about the mail's From, which
    // names one domain only when all its addresses share it.
    if (k.property.empty() ? !oneFromDomain : k.domain != from) continue;
    if (k.result->result == "fail")
      return {false, "dmarc=fail (" +
                         (k.property.empty() ? "From " + OneLine(from) : "header.from=" + k.shown) +
                         ")"};
    if (k.result->result == "pass" && !dmarcPass) dmarcPass = &k;
  }
  if (dmarcPass) return {true, dmarcPass->summary};
  for (std::string_view method : {"dkim", "spf"})
    for (const Known& k : known)
      if (k.result->method == method && k.result->result == "pass" && Aligned(k.domain, from))
        return {true, k.summary};

  std::string listed;
  size_t shown = 0;
  for (const Known& k : known) {
    if (shown == kMostShownResults) {
      listed += " and " + std::to_string(known.size() - shown) + " more";
      break;
    }
    listed += (shown++ ? ", " : "") + k.summary;
  }
  if (listed.empty()) listed = saidNone ? "none" : "no dkim, spf or dmarc result";
  return {false, "no aligned pass for " + OneLine(from) + ": " + listed};
}

}  // namespace

Decision Decide(std::span<const std::string> fields, std::span<const std::string> fromAddresses,
                std::string_view authServId) {
  const std::string_view pinned = TrimBlanks(authServId);
  std::vector<AuthResults> counted;
  if (pinned.empty()) {
    // The topmost field only, or none: a field below a broken one is no
    // more the provider's than before.
    if (fields.empty()) return {Verdict::NoField, "no Authentication-Results field"};
    auto f = ParseAuthResults(fields.front());
    if (!f) return {Verdict::NoField, "the topmost Authentication-Results field does not read"};
    if (!IsFirstVersion(f->version))
      return {Verdict::NoField,
              "the topmost Authentication-Results field is of version " + OneLine(f->version)};
    counted.push_back(std::move(*f));
  } else {
    for (const std::string& text : fields)
      if (auto f = ParseAuthResults(text);
          f && IsFirstVersion(f->version) && EqualsIgnoringAsciiCase(f->authServId, pinned))
        counted.push_back(std::move(*f));
    if (counted.empty())
      return {Verdict::NoField,
              "no Authentication-Results field of authserv-id " + OneLine(pinned)};
  }

  std::vector<Known> known;
  bool saidNone = false;
  for (const AuthResults& f : counted) {
    saidNone = saidNone || f.results.empty();
    for (const MethodResult& r : f.results)
      if (IsKnownMethod(r)) known.push_back(KnownOf(r));
  }

  std::vector<std::string> domains;
  for (const std::string& address : fromAddresses) {
    std::string d =
        TrimBlanks(address).find('@') == std::string_view::npos ? std::string() : DomainOf(address);
    if (std::find(domains.begin(), domains.end(), d) == domains.end())
      domains.push_back(std::move(d));
  }
  if (domains.empty()) return {Verdict::NotAuthenticated, "no From address"};

  std::vector<std::string> passes;
  for (const std::string& d : domains) {
    DomainVerdict v = ForDomain(known, d, domains.size() == 1, saidNone);
    if (!v.authenticated) return {Verdict::NotAuthenticated, std::move(v.detail)};
    if (std::find(passes.begin(), passes.end(), v.detail) == passes.end())
      passes.push_back(std::move(v.detail));
  }
  std::string detail;
  for (const std::string& p : passes) detail += (detail.empty() ? "" : ", ") + p;
  return {Verdict::Authenticated, std::move(detail)};
}

}  // namespace mailauth
