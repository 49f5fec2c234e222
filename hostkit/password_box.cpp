#include "hostkit/password_box.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "mailcodec/base64.h"
#include "mailcodec/md5.h"

namespace pm::hostkit {
namespace {

std::string Digest(std::string_view key, std::string_view label, std::string_view a, std::string_view b) {
  std::string message;
  message.reserve(label.size() + a.size() + b.size());
  message.append(label).append(a).append(b);
  const codec::Md5Digest digest = codec::HmacMd5(key, message);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string Keystream(std::string_view key, std::string_view nonce, size_t length) {
  std::string stream;
  for (uint32_t counter = 0; stream.size() < length; ++counter) {
    const char block[4] = {static_cast<char>(counter >> 24), static_cast<char>(counter >> 16),
                           static_cast<char>(counter >> 8), static_cast<char>(counter)};
    stream += Digest(key, "enc", nonce, std::string_view(block, 4));
  }
  stream.resize(length);
  return stream;
}

std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool IsBase64Text(std::string_view text) {
  return !text.empty() && text.size() % 4 == 0 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return codec::kBase64Alphabet.find(c) != std::string_view::npos;
         });
}

bool Sealable(std::string_view key, std::string_view clear, size_t max_clear = kMaxClearPassword) {
  return key.size() == kKeyBytes && clear.size() <= max_clear &&
         clear.find('\0') == std::string_view::npos;
}

// The base64 body after `prefix`, decoded, when it is nothing but base64 and
// holds between `overhead` and `overhead` + the longest password bytes.
std::optional<std::string> Box(std::string_view stored, std::string_view prefix, size_t overhead,
                               size_t max_clear = kMaxClearPassword) {
  if (stored.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view text = stored.substr(prefix.size());
  // The codec's decoder skips what is not base64; a stored text is ours only
  // when it is nothing but base64.
  if (!IsBase64Text(text)) return std::nullopt;
  std::string box = codec::DecodeBase64(text);
  if (box.size() < overhead || box.size() > overhead + max_clear) return std::nullopt;
  return box;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewGcm(std::string_view key, std::string_view nonce, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const auto* aad = reinterpret_cast<const unsigned char*>(kStoredPrefix.data());
  int ignored = 0;
  // 12 bytes is GCM's default nonce length.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &ignored, aad, static_cast<int>(kStoredPrefix.size())) != 1)
    return CipherContext(nullptr, &EVP_CIPHER_CTX_free);
  return ctx;
}

std::optional<std::string> OpenGcm(std::string_view key, std::string_view stored,
                                   size_t max_clear = kMaxClearPassword) {
  if (stored.size() > kStoredPrefix.size() + (max_clear + kNonceBytes + kTagBytes + 2) / 3 * 4) return std::nullopt;
  const auto box = Box(stored, kStoredPrefix, kNonceBytes + kTagBytes, max_clear);
  if (!box) return std::nullopt;
  const std::string_view all(*box);
  const std::string_view nonce = all.substr(0, kNonceBytes);
  const std::string_view cipher = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  std::string tag(all.substr(all.size() - kTagBytes));
  CipherContext ctx = NewGcm(key, nonce, false);
  if (!ctx) return std::nullopt;
  std::string clear(cipher.size() + 16, '\0');
  int length = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &length,
                       reinterpret_cast<const unsigned char*>(cipher.data()),
                       static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + length, &tail) != 1) {
    std::fill(clear.begin(), clear.end(), '\0');
    return std::nullopt;  // altered, or another key
  }
  clear.resize(static_cast<size_t>(length + tail));
  if (clear.find('\0') != std::string::npos) return std::nullopt;
  return clear;
}

std::optional<std::string> OpenLegacy(std::string_view key, std::string_view stored) {
  const auto box = Box(stored, kLegacyPrefix, kLegacyNonceBytes + kLegacyTagBytes);
  if (!box) return std::nullopt;
  const std::string_view all(*box);
  const std::string_view nonce = all.substr(0, kLegacyNonceBytes);
  const std::string_view cipher =
      all.substr(kLegacyNonceBytes, all.size() - kLegacyNonceBytes - kLegacyTagBytes);
  const std::string_view tag = all.substr(all.size() - kLegacyTagBytes);
  if (!EqualInConstantTime(tag, Digest(key, "mac", nonce, cipher).substr(0, kLegacyTagBytes)))
    return std::nullopt;
  std::string clear = Xor(cipher, Keystream(key, nonce, cipher.size()));
  if (clear.find('\0') != std::string::npos) return std::nullopt;
  return clear;
}

}  // namespace

namespace {

std::optional<std::string> SealGcm(std::string_view key, std::string_view clear, std::string_view nonce,
                                   size_t max_clear) {
  if (!Sealable(key, clear, max_clear) || nonce.size() != kNonceBytes) return std::nullopt;
  CipherContext ctx = NewGcm(key, nonce, true);
  if (!ctx) return std::nullopt;
  std::string cipher(clear.size() + 16, '\0');
  int length = 0, tail = 0;
  std::string tag(kTagBytes, '\0');
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                       reinterpret_cast<const unsigned char*>(clear.data()),
                       static_cast<int>(clear.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    return std::nullopt;
  cipher.resize(static_cast<size_t>(length + tail));
  return std::string(kStoredPrefix) + codec::EncodeBase64(std::string(nonce) + cipher + tag);
}

}  // namespace

std::optional<std::string> SealPassword(std::string_view key, std::string_view clear, std::string_view nonce) {
  return SealGcm(key, clear, nonce, kMaxClearPassword);
}

std::optional<std::string> SealSecret(std::string_view key, std::string_view clear) {
  return SealGcm(key, clear, RandomBytes(kNonceBytes), kMaxSecretBytes);
}

std::optional<std::string> OpenSecret(std::string_view key, std::string_view stored) {
  if (key.size() != kKeyBytes) return std::nullopt;
  return OpenGcm(key, stored, kMaxSecretBytes);
}

std::optional<std::string> SealPassword(std::string_view key, std::string_view clear) {
  return SealPassword(key, clear, RandomBytes(kNonceBytes));
}

std::optional<std::string> SealLegacyPassword(std::string_view key, std::string_view clear,
                                              std::string_view nonce) {
  if (!Sealable(key, clear) || nonce.size() != kLegacyNonceBytes) return std::nullopt;
  const std::string cipher = Xor(clear, Keystream(key, nonce, clear.size()));
  const std::string tag = Digest(key, "mac", nonce, cipher).substr(0, kLegacyTagBytes);
  return std::string(kLegacyPrefix) + codec::EncodeBase64(std::string(nonce) + cipher + tag);
}

std::optional<std::string> OpenPassword(std::string_view key, std::string_view stored) {
  if (key.size() != kKeyBytes) return std::nullopt;
  if (stored.substr(0, kLegacyPrefix.size()) == kLegacyPrefix) return OpenLegacy(key, stored);
  return OpenGcm(key, stored);
}

KeyStatus LoadInstallationKey(const std::string& kit_dir, std::string& key) {
  return LoadKeyFile(kit_dir + kKeyFileName, key);
}

KeyStatus LoadOrCreateInstallationKey(const std::string& kit_dir, std::string& key,
                                      const std::string& reader) {
  const KeyStatus status = LoadInstallationKey(kit_dir, key);
  if (status != KeyStatus::kMissing) return status;
  StoreKeyFile(kit_dir + kKeyFileName, RandomBytes(kKeyBytes), reader);
  // Whoever won a race to create it, the file on disk is the key.
  return LoadInstallationKey(kit_dir, key);
}

std::optional<std::string> OpenStoredPassword(const std::string& kit_dir, std::string_view stored) {
  std::string key;
  if (LoadInstallationKey(kit_dir, key) != KeyStatus::kOk) return std::nullopt;
  auto clear = OpenPassword(key, stored);
  std::fill(key.begin(), key.end(), '\0');
  return clear;
}

}  // namespace pm::hostkit
