// The stored form of an SMTP login's password (smtpusers.txt):
//
//   $pbkdf2-sha256$<rounds>$<salt>$<hash>
//
// PBKDF2-HMAC-SHA256 (RFC 8018) of the password over 16 random salt bytes,
// 32 bytes long, salt and hash in base64; computed by OpenSSL. The rounds
// make a stolen file slow to attack and every login check slow too: the
// server checks on its one thread, so the count written is the least that
// is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::smtp {

inline constexpr uint32_t kPasswordRounds = 100000;
// LIMITS: a stored form with fewer rounds is refused as too weak, one with
// more than kMaxPasswordRounds as a way to stall the server.
inline constexpr uint32_t kMinPasswordRounds = 100000;
inline constexpr uint32_t kMaxPasswordRounds = 10000000;

// The stored form of `password` with a fresh salt; none when the system's
// random generator or OpenSSL fails.
std::optional<std::string> HashPassword(std::string_view password, uint32_t rounds = kPasswordRounds);

// Whether `stored` is a stored form this server can check.
bool IsStoredHash(std::string_view stored);

// Whether `password` is the one `stored` was made from; false for a stored
// form that IsStoredHash refuses. The hashes are compared in constant time.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace pm::smtp
