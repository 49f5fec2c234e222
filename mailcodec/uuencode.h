// uuencoded bodies: the x-uuencode transfer encoding of older mailers and
// "begin 644 name" blocks in message text.
//
// LIMITS (lenient on purpose): a data line's length character is trusted
// only as far as the line's characters go; characters outside the
// alphabet read as their low six bits, as most decoders do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pm::codec {

// The file name of a "begin" line ("begin", blanks, three or four octal
// digits of a mode, blanks, the name to the end of the line); nullopt for
// any other line, also for "begin" without a name.
std::optional<std::string> UuBeginName(std::string_view line);

// Whether `line` ends a uuencoded block ("end", blanks after it allowed).
bool IsUuEndLine(std::string_view line);

// Appends the bytes of one data line to `stream`: its first character
// gives their number, each group of four characters after it three bytes.
// A line of length zero (" " or "`") and an empty line add nothing.
void DecodeUuLine(std::string& stream, std::string_view line);

}  // namespace pm::codec
