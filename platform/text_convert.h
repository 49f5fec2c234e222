// Character-set conversions that depend on the system's code page.
#pragma once

#include <string>
#include <string_view>

namespace pm::platform {

// UTF-8 bytes to text in the system's ANSI code page. Windows: UTF-8 to
// UTF-16, then to CP_ACP. POSIX: iconv to the locale's code set. A character
// the target lacks becomes '?', and so does each byte of malformed UTF-8.
// Never fails.
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace pm::platform
