// One fetch run, from the settings to QUIT: what a start of mailpull does.
#pragma once

#include <string>

#include "platform/local_time.h"

namespace pm::mailpull {

// Runs the whole fetch against the mailbox that DataDir + "pelmora.ini"
// names, loading the host libraries from `app_dir`. Both directories end
// with the separator. Every failure is logged and ends the run; nothing is
// thrown.
void RunFetch(const std::string& app_dir, const std::string& data_dir) noexcept;

// The text after "# Date: ": the locale's short date, a blank and the
// locale's time, the time left out at exactly midnight.
std::string RunDateText(const platform::LocalTime& time);

}  // namespace pm::mailpull
