// Base64 (RFC 2045, alphabet of RFC 4648): the encoder for the POP3 login and
// the lenient decoders for header words and attachment bodies.
//
// The decoders never fail: every byte outside the 64-character alphabet
// (blanks, CR, LF, "=", bytes from 0x80 upward) is skipped, and a last group
// of fewer than four digits gives the whole bytes its bits hold (3 digits -> 2
// bytes, 2 -> 1, 1 -> none).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pm::codec {

// The 64 digits in value order, then the pad character at index 64.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Padded base64 text, 4 characters per started group of 3 bytes, no line
// breaks; empty for empty input.
std::string EncodeBase64(std::string_view bytes);

// Decodes the digits of `text`, skipping everything else (so padding and line
// breaks have no effect).
std::string DecodeBase64(std::string_view text);

// Strict base64 for protocol responses (SMTP AUTH) and stored forms: whole
// groups of four digits, "=" padding only at the end; none for any other
// text, an empty one included.
std::optional<std::string> DecodeBase64Strict(std::string_view text);

// Decodes one line of a base64 body (without its line end) and appends the
// bytes to `stream`. It only ever appends at the end of `stream` and never
// reads what is there, so the caller may flush and clear the buffer between
// lines.
//
// Padding is taken from the line as it arrives: a last "=" is one pad, a last
// "==" two; a line whose second-to-last character is "=" while the last is not
// is ignored whole. The digits before the padding are decoded, other bytes
// skipped.
//
// LIMITS: where a pad stands inside a group ("QUJD=", "==" on a line of its
// own) the pad only ends the data; it never removes bytes decoded from digits
// or bytes appended by earlier calls.
void DecodeBase64Line(std::string& stream, std::string_view line);

}  // namespace pm::codec
