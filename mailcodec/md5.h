// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pm::codec {

using Md5Digest = std::array<uint8_t, 16>;

// Incremental MD5. The state is wiped after Finish().
class Md5 {
 public:
  Md5();
  ~Md5();
  void Update(std::string_view bytes);
  Md5Digest Finish();

 private:
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
};

Md5Digest Md5Of(std::string_view bytes);

// HMAC with MD5 as the hash, block size 64: a key longer than 64 bytes is
// replaced by its MD5 digest first.
Md5Digest HmacMd5(std::string_view key, std::string_view message);

}  // namespace pm::codec
