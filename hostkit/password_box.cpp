#include "hostkit/password_box.h"

#include <algorithm>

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

}  // namespace

std::optional<std::string> SealPassword(std::string_view key, std::string_view clear, std::string_view nonce) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) return std::nullopt;
  if (clear.size() > kMaxClearPassword || clear.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string cipher = Xor(clear, Keystream(key, nonce, clear.size()));
  const std::string tag = Digest(key, "mac", nonce, cipher).substr(0, kTagBytes);
  return std::string(kStoredPrefix) + codec::EncodeBase64(std::string(nonce) + cipher + tag);
}

std::optional<std::string> SealPassword(std::string_view key, std::string_view clear) {
  return SealPassword(key, clear, RandomBytes(kNonceBytes));
}

std::optional<std::string> OpenPassword(std::string_view key, std::string_view stored) {
  if (key.size() != kKeyBytes || stored.substr(0, kStoredPrefix.size()) != kStoredPrefix) return std::nullopt;
  const std::string_view text = stored.substr(kStoredPrefix.size());
  // The codec's decoder skips what is not base64; a stored text is ours only
  // when it is nothing but base64.
  if (!IsBase64Text(text)) return std::nullopt;
  const std::string box = codec::DecodeBase64(text);
  if (box.size() < kNonceBytes + kTagBytes || box.size() > kNonceBytes + kMaxClearPassword + kTagBytes)
    return std::nullopt;
  const std::string_view all(box);
  const std::string_view nonce = all.substr(0, kNonceBytes);
  const std::string_view cipher = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  const std::string_view tag = all.substr(all.size() - kTagBytes);
  if (!EqualInConstantTime(tag, Digest(key, "mac", nonce, cipher).substr(0, kTagBytes))) return std::nullopt;
  std::string clear = Xor(cipher, Keystream(key, nonce, cipher.size()));
  if (clear.find('\0') != std::string::npos) return std::nullopt;
  return clear;
}

KeyStatus LoadInstallationKey(const std::string& kit_dir, std::string& key) {
  return LoadKeyFile(kit_dir + kKeyFileName, key);
}

KeyStatus LoadOrCreateInstallationKey(const std::string& kit_dir, std::string& key) {
  const KeyStatus status = LoadInstallationKey(kit_dir, key);
  if (status != KeyStatus::kMissing) return status;
  StoreKeyFile(kit_dir + kKeyFileName, RandomBytes(kKeyBytes));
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
