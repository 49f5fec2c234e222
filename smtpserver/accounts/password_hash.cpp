#include "smtpserver/accounts/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <limits>

#include "mailcodec/base64.h"

namespace pm::smtp {

namespace {

constexpr std::string_view kScheme = "$pbkdf2-sha256$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

struct Parsed {
  uint32_t rounds = 0;
  std::string salt;
  std::string hash;
};

std::optional<Parsed> Parse(std::string_view stored) {
  if (stored.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  stored.remove_prefix(kScheme.size());
  const std::size_t first = stored.find('$');
  const std::size_t second = first == std::string_view::npos ? first : stored.find('$', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view rounds = stored.substr(0, first);
  const std::string_view salt = stored.substr(first + 1, second - first - 1);
  const std::string_view hash = stored.substr(second + 1);
  std::optional<std::string> salt_bytes = codec::DecodeBase64Strict(salt);
  std::optional<std::string> hash_bytes = codec::DecodeBase64Strict(hash);
  if (rounds.empty() || rounds.size() > 9 || !salt_bytes || !hash_bytes) return std::nullopt;
  Parsed parsed;
  for (char c : rounds) {
    if (c < '0' || c > '9') return std::nullopt;
    parsed.rounds = parsed.rounds * 10 + static_cast<uint32_t>(c - '0');
  }
  if (parsed.rounds < kMinPasswordRounds || parsed.rounds > kMaxPasswordRounds) return std::nullopt;
  parsed.salt = std::move(*salt_bytes);
  parsed.hash = std::move(*hash_bytes);
  if (parsed.salt.size() < kSaltBytes || parsed.hash.size() != kHashBytes) return std::nullopt;
  return parsed;
}

std::optional<std::string> Derive(std::string_view password, const std::string& salt, uint32_t rounds) {
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view password, uint32_t rounds) {
  if (rounds < kMinPasswordRounds || rounds > kMaxPasswordRounds) return std::nullopt;
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return std::nullopt;
  const std::optional<std::string> hash = Derive(password, salt, rounds);
  if (!hash) return std::nullopt;
  return std::string(kScheme) + std::to_string(rounds) + "$" + codec::EncodeBase64(salt) + "$" +
         codec::EncodeBase64(*hash);
}

bool IsStoredHash(std::string_view stored) { return Parse(stored).has_value(); }

bool VerifyPassword(std::string_view password, std::string_view stored) {
  const std::optional<Parsed> parsed = Parse(stored);
  if (!parsed) return false;
  const std::optional<std::string> hash = Derive(password, parsed->salt, parsed->rounds);
  return hash && CRYPTO_memcmp(hash->data(), parsed->hash.data(), kHashBytes) == 0;
}

}  // namespace pm::smtp
