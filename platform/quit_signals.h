// The signals by which the system asks a windowless program to end.
#pragma once

#include <vector>

namespace pm::platform {

// POSIX: SIGINT (Ctrl+C), SIGTERM (kill, systemd) and SIGHUP (the terminal
// went away); each ends the program through its normal stop. Windows:
// SIGINT and SIGTERM, which the C runtime raises for Ctrl+C and Ctrl+Break.
std::vector<int> QuitSignals();

}  // namespace pm::platform
