// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), for the CRAM-MD5 login (RFC 2195).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pm::codec {

using Md5Digest = std::array<uint8_t, 16>;

// Incremental MD5. Finish() returns the digest of everything given to
// Update() since construction or the last Finish(), then wipes the state (the
// hashed data may hold a password) and starts afresh.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::string_view bytes);
  Md5Digest Finish();

 private:
  void Reset();
  void Wipe();
  void Transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes hashed so far
  uint8_t buffer_[64];
};

Md5Digest Md5Of(std::string_view bytes);

// HMAC with MD5 as the hash, block size 64: a key longer than 64 bytes is
// replaced by its MD5 digest first. The key pads are wiped before returning.
Md5Digest HmacMd5(std::string_view key, std::string_view message);

}  // namespace pm::codec
