// What the lingering helper needs of the system: to start a copy of itself
// that shares its standard handles, as a shell's background job does, and
// its own process id. Test code only.
#pragma once

#include <string>
#include <vector>

namespace pm::platform::testing {

// Starts this program again with `arguments`, without waiting for it. The
// copy inherits our standard input, output and error. With `detached` it
// leaves what we are in, so that whoever ends us and our children cannot
// reach it: POSIX a session of its own, Windows out of our job. False when
// it cannot be started.
bool StartCopyOfSelf(const std::vector<std::string>& arguments, bool detached);

unsigned long OwnProcessId();

}  // namespace pm::platform::testing
