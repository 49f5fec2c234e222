// Whether a process of a given executable name runs, for the kit's
// TestProcessExec.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "hostkit/kit_env.h"

namespace pm::hostkit {

// True when `process` is an instance of the executable `wanted` (a file name
// without folder). Names compare without regard to case; a wanted name ending
// in ".exe" also matches the same name without it (POSIX executables carry no
// suffix). The kernel's short name is consulted only when the system gives
// no other name, and a short name of the full 15 bytes matches the start of
// a longer wanted name.
bool ProcessMatches(const ProcessEntry& process, std::string_view wanted);

// True when a process other than `self` matches `wanted`.
bool OtherProcessRuns(const std::vector<ProcessEntry>& processes, std::string_view wanted, uint32_t self);

}  // namespace pm::hostkit
