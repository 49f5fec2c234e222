// Which full-log lines pmsmtp also prints on a terminal: those that report a
// failure, and the line that says the server listens. Run in the foreground,
// the server is otherwise silent, also when it cannot listen.
#pragma once

#include <string_view>

namespace pm::smtpserver {

bool ShownOnTerminal(std::string_view full_log_text);

// The lines among them that report a failure (also sent to the system log).
bool ReportsFailure(std::string_view full_log_text);

}  // namespace pm::smtpserver
