// The processes that run on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {

struct RunningProcess {
  uint32_t pid = 0;
  std::string path;  // the executable's full path, or its file name when the system tells no more
};

// The other processes (never this one) whose executable file is named
// `file_name` (without folder; Windows compares without regard to case).
// POSIX reads /proc: a process of another user whose executable cannot be
// read is known by the first word of its command line. Windows takes a
// Toolhelp snapshot. Processes that cannot be looked at are left out.
std::vector<RunningProcess> OtherProcessesNamed(std::string_view file_name);

}  // namespace pm::platform
