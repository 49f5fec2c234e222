// The stored form of the passwords in the settings files (the POP3 password
// in pelmora.ini, the relay password in pmcommon.ini).
//
// "pm2:" + base64(nonce || ciphertext || tag): AES-256-GCM (NIST SP 800-38D)
// under a per-installation 32-byte key from "pmf32.key" beside the kit's
// libraries:
//   nonce       12 random bytes, new for every stored password
//   ciphertext  the clear password, as long as it is
//   tag         16 bytes, over the ciphertext and the prefix "pm2:" as
//               associated data
// The tag is checked before anything is given out, so a stored text that was
// altered, or made with another installation's key, gives no password at all.
// A clear password holds at most 39 bytes and no NUL (the callers take it
// into a 40-byte buffer), so a stored text is at most 96 characters (the
// callers pass at most 139).
//
// The older form "pm1:" (an HMAC-MD5 keystream and tag with an 8-byte nonce
// and an 8-byte tag, under the same key) is still opened; pmpasswd writes
// only the new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hostkit/kit_env.h"

namespace pm::hostkit {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kMaxClearPassword = 39;
inline constexpr std::string_view kStoredPrefix = "pm2:";
inline constexpr size_t kMaxStoredText = 96;
inline constexpr size_t kLegacyNonceBytes = 8;
inline constexpr size_t kLegacyTagBytes = 8;
inline constexpr std::string_view kLegacyPrefix = "pm1:";
inline constexpr const char* kKeyFileName = "pmf32.key";

// The stored form of `clear` under `key` with the given nonce; nullopt when
// the key or nonce has the wrong size, or `clear` is too long or holds a NUL.
std::optional<std::string> SealPassword(std::string_view key, std::string_view clear, std::string_view nonce);
// The same with a fresh random nonce.
std::optional<std::string> SealPassword(std::string_view key, std::string_view clear);

// The same form for a longer secret of the programs' own (an OAuth 2.0
// refresh token): at most kMaxSecretBytes, no NUL; always a fresh nonce.
inline constexpr size_t kMaxSecretBytes = 16384;
std::optional<std::string> SealSecret(std::string_view key, std::string_view clear);
// The clear secret of a "pm2:" text of SealSecret (or SealPassword); nullopt
// when it is not one of ours, was altered or was made with another key.
std::optional<std::string> OpenSecret(std::string_view key, std::string_view stored);

// The older "pm1:" form, as earlier kits wrote it (for tests of reading it).
std::optional<std::string> SealLegacyPassword(std::string_view key, std::string_view clear,
                                              std::string_view nonce);

// The clear password of a stored form (either form); nullopt when the text
// is not one of ours, was altered or was made with another key.
std::optional<std::string> OpenPassword(std::string_view key, std::string_view stored);

// The installation key in `kit_dir` (ending with the separator).
KeyStatus LoadInstallationKey(const std::string& kit_dir, std::string& key);
// Loads it, or creates it with fresh random bytes when there is none yet,
// readable by the account `reader` (see StoreKeyFile).
KeyStatus LoadOrCreateInstallationKey(const std::string& kit_dir, std::string& key,
                                      const std::string& reader = "");

// The clear password of `stored` with the key of `kit_dir`; nullopt on any
// failure (no key, an unsafe key file, a stored text that does not open).
std::optional<std::string> OpenStoredPassword(const std::string& kit_dir, std::string_view stored);

}  // namespace pm::hostkit
