#include "hostlibs/stored_password.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pm::hostlibs {

namespace {

constexpr std::size_t kStoredBufferBytes = 140;
constexpr std::size_t kClearBufferBytes = 40;

void Wipe(char* bytes, std::size_t count) {
  volatile char* p = bytes;
  while (count-- > 0) *p++ = 0;
}

}  // namespace

std::string DecodePassword(std::string_view stored, EnumRasEntriesFn enum_ras_entries) {
  std::array<char, kStoredBufferBytes> source{};
  const std::size_t length = std::min(stored.size(), source.size() - 1);
  std::memcpy(source.data(), stored.data(), length);
  // The stored text ends at its first NUL, as the library reads it.
  if (source[0] == '\0' || enum_ras_entries == nullptr) return {};
  std::array<char, kClearBufferBytes> clear{};
  enum_ras_entries(2, 0, source.data(), clear.data());
  clear.back() = '\0';  // whatever the library did, the text ends inside the buffer
  std::string result(clear.data());
  Wipe(clear.data(), clear.size());
  return result;
}

}  // namespace pm::hostlibs
