// Parameters of a Content-Type or Content-Disposition value (RFC 2045), with
// the extensions of RFC 2231: a value split into numbered sections
// (filename*0*=, filename*1*=, ...) and extended values with a charset and
// percent escapes (filename*=utf-8''M%C3%A4rz.pdf).
//
// Only a parameter written with an asterisk is read as an extended value;
// a plain one is taken as it is, its RFC 2047 encoded words decoded, so an
// apostrophe in "John's fax.pdf" is part of the name.
//
// LIMITS (lenient on purpose): an unquoted value ends at the next ";", a
// quoted one at its closing quote (a doubled quote inside stands for one;
// a backslash is kept, as senders write folder paths in names); a parameter name is the last word
// before its "=", so a missing ";" before it is forgiven; sections are
// joined from 0 up to the first missing number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pm::pipeline {

// The value of parameter `name` in `header_value` (the unfolded field value),
// decoded to ANSI text: its numbered sections joined, else its single
// extended form, else its plain form. nullopt when the value has none of
// them; an empty text when it is given empty.
std::optional<std::string> FindParameter(std::string_view header_value, std::string_view name);

}  // namespace pm::pipeline
