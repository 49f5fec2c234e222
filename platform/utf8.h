// Well-formed UTF-8 (RFC 3629), byte by byte. Header-only, so that the host
// kit's libraries can use it without the rest of the platform layer.
#pragma once

#include <cstddef>
#include <string_view>

namespace pm::platform {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `at`
// (which lies inside `text`), or 0 when the bytes there are none: a stray
// continuation byte, a lead byte without all its continuation bytes, an
// overlong form, a surrogate (U+D800-U+DFFF) or a value above U+10FFFF.
constexpr std::size_t WellFormedUtf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Length and the range of the second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF (RFC 3629).
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

}  // namespace pm::platform
