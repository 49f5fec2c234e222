// Hexadecimal text: the CRAM-MD5 digest (RFC 2195) and the digit values that
// the quoted-printable and percent decoders share.
#pragma once

#include <string>
#include <string_view>

namespace pm::codec {

// Two lower-case hexadecimal digits per byte, high digit first ("\x0A\xFF" ->
// "0aff"); empty for empty input.
std::string BytesToHex(std::string_view bytes);

// Value 0..15 of a hexadecimal digit (0-9, A-F, a-f), -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace pm::codec
