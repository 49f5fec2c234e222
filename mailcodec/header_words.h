// Decoding of header values: the encoded words of RFC 2047 ("=?charset?B?...?="
// and "=?charset?Q?...?=") and the extended parameter values of RFC 2231
// ("charset'language'value" with percent escapes), converted to the ANSI code
// page through the charset table (charsets.h), which must be filled first.
// The two are apart on purpose: only a parameter written with an asterisk
// (filename*=) holds an extended value, and an apostrophe anywhere else is
// just an apostrophe ("John's fax.pdf").
//
// LIMITS, all deliberate and lenient:
//  - blank space before the first encoded word and between two words is
//    dropped; any other text around the words is kept as it is;
//  - a charset name with a language suffix ("UTF-8*en") is not in the table,
//    so its word is decoded but not converted;
//  - an unknown encoding letter or a word without its second "?" is kept as
//    it is, an "=?" without a closing "?=" and all that follows too;
//  - a bad percent escape gives a NUL byte, and a NUL byte ends the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pm::codec {

// Decodes the encoded words of a header value or plain parameter value
// (unfolded and unquoted by the caller) to ANSI text; the value itself when
// there is nothing to decode.
std::string DecodeHeaderValue(std::string_view value);

// Decodes an RFC 2231 extended value, "charset'language'value", to ANSI text;
// the language is ignored. With a single apostrophe all that follows it is
// the value; without one the whole text is the value, in no known charset.
std::string DecodeExtendedValue(std::string_view value);

// Given the 0-based position `start` of an "=?" in `text`, the 0-based
// position of the "?" of the "?=" that closes the encoded word: the first "?"
// from start + 2 on that is at least the third "?" counted there and is
// directly followed by "="; std::string::npos when there is none.
std::size_t FindEncodedWordEnd(std::string_view text, std::size_t start);

// The bytes of the value part of an extended value, read up to its end or to
// a NUL byte: "%" and two hexadecimal digits give the byte they spell, "%"
// and two other characters a NUL byte, "+" a blank. A "%" among the last two
// characters is copied literally together with what follows it.
std::string DecodePercent(std::string_view value);

}  // namespace pm::codec
