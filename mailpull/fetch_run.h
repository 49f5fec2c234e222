// One fetch run, from the settings to QUIT: what a start of mailpull does.
#pragma once

#include <string>

#include "platform/local_time.h"

namespace pm::mailpull {

// Runs the whole fetch against the mailbox that section `section` of
// DataDir + "pelmora.ini" names, loading the host libraries from `app_dir`. Both directories end
// with the separator. Every failure is logged and ends the run; nothing is
// thrown. Returns the exit status: kExitComplete when the run went through
// to its QUIT, kExitFailed when an error ended it (command_line.h), and
// kExitUsage, with a line on standard error and no log, when a section other
// than [POP3] is named that the settings file does not hold.
int RunFetch(const std::string& app_dir, const std::string& data_dir,
             const std::string& section = "POP3") noexcept;

// The text after "# Date: ": the locale's short date, a blank and the
// locale's time, the time left out at exactly midnight.
std::string RunDateText(const platform::LocalTime& time);

}  // namespace pm::mailpull
