// The system's own log, for programs that run without anyone watching:
// the journal or syslog on Linux, the Event Log on Windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pm::platform {

enum class SystemLogLevel { kInformation, kError };

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // One line; never throws, and a line the system refuses is lost.
  virtual void Write(SystemLogLevel level, std::string_view text) noexcept = 0;
};

// POSIX: syslog(3) under the identity `source` with the process id, facility
// daemon, priority info or err; under systemd the journal takes the lines
// (journalctl -t `source`). A text that is not UTF-8 is taken as
// Windows-1251, the code page of the built-in operator texts, and converted.
//
// Windows: the event source `source` of the Application log
// (RegisterEventSource), events of type information or error with event id
// 1, the text as the one insertion string. The source's message file is the
// program itself, which carries the message "%1" for id 1; Open registers
// it under HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application when
// the process may (an administrator, or the installer, does it once).
//
// Null when the system log cannot be opened.
std::unique_ptr<SystemLog> OpenSystemLog(const std::string& source);

}  // namespace pm::platform
