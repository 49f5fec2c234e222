// Character-set conversions that depend on the system's code page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace pm::platform {

// UTF-8 bytes to text in the system's ANSI code page. Windows: UTF-8 to
// UTF-16, then to CP_ACP without best-fit mappings. POSIX: iconv to the code
// set of the current locale (nl_langinfo(CODESET); in the "C" locale that is
// ASCII). Each character the target lacks becomes one '?', and so does each
// byte that is not part of a well-formed UTF-8 sequence (WellFormedUtf8Length),
// the same on both platforms. Never fails.
std::string Utf8ToAnsi(std::string_view utf8);

// The name of the code set Utf8ToAnsi converts to: nl_langinfo(CODESET) on
// POSIX ("ANSI_X3.4-1968", "UTF-8", "CP1251"), "CP" and the ANSI code page on
// Windows ("CP1252", "CP65001").
std::string AnsiCodeSetName();

namespace detail {
// Implemented per platform: appends the well-formed UTF-8 `run` to `out` in
// the ANSI code page, one '?' for each character the code page lacks.
void AppendWellFormedUtf8AsAnsi(std::string_view run, std::string& out);
}  // namespace detail

}  // namespace pm::platform
