// The locale a program runs in.
#pragma once

namespace pm::platform {

// Takes the locale from the environment (setlocale(LC_ALL, "")), the
// system's formats for dates and times included.
//
//   POSIX    When the character type is then "C" or "POSIX" (no LANG, as
//            under cron or a bare service unit), it becomes "C.UTF-8": file
//            names and texts outside ASCII are UTF-8 on every current Linux,
//            and the "C" locale would turn each such character into '?'.
//            The other categories (dates, times, messages) stay as they are.
//   Windows  The environment's locale; file names are converted by the
//            system's ANSI calls, whatever the C runtime's locale.
//
// Never fails: when "C.UTF-8" is not there, the "C" locale stays.
void SetProgramLocale();

}  // namespace pm::platform
