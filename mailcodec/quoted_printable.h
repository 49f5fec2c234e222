// Quoted-printable (RFC 2045): the lenient decoders for "Q" header words and
// attachment bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pm::codec {

// Decodes `text` with `escape` as the escape character (always "=" in mail);
// never fails, and the result is never longer than the input:
//  - escape + two hexadecimal digits (either case) is the byte they spell;
//  - escape + CR or LF is a soft line break and vanishes, together with the
//    other character of the pair when it follows (CR LF, LF CR, CR, LF);
//  - escape as the last or second-to-last character ends the decoding: it and
//    the one character after it are dropped;
//  - any other escape is copied, and the characters after it are decoded as
//    if it were an ordinary character.
std::string DecodeQuotedPrintable(std::string_view text, char escape = '=');

// Decodes one line of a quoted-printable body (without its line end) and
// appends it to `stream`, followed by CR LF unless the line ends in "=" (a
// soft line break). An empty line is an empty line of the text: it appends
// CR LF, so that blank lines of a text attachment survive. Only ever appends at the
// end of `stream` and never reads it.
//
// Every decoded byte is kept, NUL bytes ("=00") included, however long the
// line: quoted-printable may carry binary attachments, and a cut here would
// corrupt the saved file.
void DecodeQuotedPrintableLine(std::string& stream, std::string_view line);

}  // namespace pm::codec
