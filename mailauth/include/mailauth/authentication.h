// Whether the mailbox provider authenticated a mail's sender. The From
// field is written by the sender; what the provider's server found out
// about it (SPF, DKIM, DMARC) it writes into an Authentication-Results
// field at the top of the header. Only that field is believed: every other
// one may be the sender's own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mailauth {

enum class Verdict {
  Authenticated,     // every From domain has a pass the provider aligned with it
  NotAuthenticated,  // the counted fields say otherwise (dmarc=fail, or no aligned pass)
  NoField,           // no field counts: the provider said nothing
};

struct Decision {
  Verdict verdict = Verdict::NoField;
  // The results that decided, as the field writes them, for a person:
  //   "dkim=pass header.d=example.jp"
  //   "dmarc=fail (header.from=example.jp)"
  //   "no aligned pass for example.jp: dkim=pass header.d=evil.example, spf=fail ..."
  //   "no Authentication-Results field of authserv-id mx.example.net"
  std::string detail;
};

// `fields`: the values of the mail's top-level Authentication-Results fields
// in the order of the header, topmost first (the provider's server adds its
// own at the top), as the header writes them: folded or unfolded, but never
// with encoded words ("=?us-ascii?q?...?=") decoded. The provider copies the
// sender's envelope address into its field, and that address may be an
// encoded word: decoded, it would write results of the sender's choosing
// into the provider's field. `fromAddresses`: every address of the mail's
// From field (bare addresses, "user@example.jp"). `authServId`:
// POP3AuthServID.
//
// Without an authserv-id only the topmost field counts; with one, every
// field whose authserv-id is that one (without letter case), and no other.
// A field that breaks the grammar, or is of a version other than 1, counts
// as absent; the topmost being so never lets a field below it count.
//
// A From domain is authenticated by dmarc=pass for it (header.from equal to
// it; with no header.from, only when the mail has one From domain); a
// dmarc=fail for it settles the other way whatever else passed. Without a
// DMARC result for it: dkim=pass whose header.d (else the domain of
// header.i) is aligned with it, or spf=pass whose smtp.mailfrom domain is.
// Aligned means: equal to the From domain, or a parent of it ("example.jp"
// for "mail.example.jp"), and of two labels or more. Domains compare with
// ASCII letters lower-cased and one trailing dot dropped; a name in UTF-8
// compares as given. With several From addresses, each one's domain must
// be authenticated: the entry would name them all as its writers.
Decision Decide(std::span<const std::string> fields, std::span<const std::string> fromAddresses,
                std::string_view authServId);

// The two settings, as stored. `senderCheck` (POP3SenderCheck) is missing,
// or empty, for the default "1". Blanks around either value do not count.
struct SenderCheckSettings {
  std::optional<std::string> senderCheck;
  std::string authServId;
};

enum class Action {
  Record,        // the mail goes on to become an entry
  Fail,          // the mail goes to the failed folder with `reason`
  SettingFault,  // the pass stops before any mail: `setting` cannot work as it is
};

struct Outcome {
  Action action = Action::Record;
  std::string reason;   // Fail and SettingFault: in Japanese, the technical result after it
  std::string setting;  // SettingFault: the value name to show with it
  std::string note;     // Record: for the mail's journal line, when not empty
};

// A setting fault of the two settings, if they hold one: POP3SenderCheck
// other than 0, 1 or 2, or 2 without POP3AuthServID (with no field of the
// provider's, the topmost one would be the sender's own). The pass asks
// this before it touches any mail.
std::optional<Outcome> SenderCheckFault(const SenderCheckSettings& settings);

// What becomes of a mail whose From passed the allow-list. "0": recorded,
// nothing checked. "1": a mail the provider did not authenticate fails; one
// without a counted field is recorded with a note that the provider did not
// authenticate the sender. "2": only authenticated mail is recorded.
// `vouched`: a person moved the mail back from the failed folder; it is
// recorded without the check. A setting fault comes first of all.
Outcome CheckSender(const SenderCheckSettings& settings, std::span<const std::string> fields,
                    std::span<const std::string> fromAddresses, bool vouched);

}  // namespace mailauth
