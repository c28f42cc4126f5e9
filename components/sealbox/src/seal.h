// Sealing of short secrets (the POP3 password) with a key that belongs to the
// user account that runs the program. Only the server and its tests include
// this header; everyone else reaches it as "Sealbox.Encrypt" (sealbox.h).
//
// A sealed text is "SB1:" followed by the base64 of nonce || ciphertext+tag
// (XChaCha20-Poly1305, the application text bound in as associated data).
// It is plain ASCII, so it stores as a REG_SZ value unchanged.
//
// The key is 32 random bytes in the file "key" of the account's key folder:
// $XDG_DATA_HOME/sealbox when XDG_DATA_HOME is an absolute path, else
// <home of the effective user>/.local/share/sealbox. The folder is 0700, the
// file 0600, both owned by the effective user; anything else is refused, so
// a key planted or opened up by someone else is never used.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sealbox {

inline constexpr std::string_view kMark = "SB1:";
inline constexpr const char* kKeyFileName = "key";

// The key folder of the effective user, read anew at each call.
std::filesystem::path KeyFolder();

// The key cannot be made or used: a folder or file that is not the
// account's own or is open to others, no home folder, a failed write. The
// text names the path and the reason, never the key.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seals `text`, making the key in `folder` first when there is none yet.
// Raises KeyError.
std::string Seal(std::string_view text, std::string_view appText,
                 const std::filesystem::path& folder);

// The plain text of a sealed text, or "" for anything that does not open:
// another key, another application text, a damaged or truncated text, a text
// that was never sealed, no key at all. Never makes a key and never raises.
std::string Open(std::string_view sealed, std::string_view appText,
                 const std::filesystem::path& folder);

}  // namespace sealbox
