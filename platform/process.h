// Starting another program, directly and never through a shell.
#pragma once

#include <string>
#include <vector>

namespace pm::platform {

// Starts the program at `path` with `arguments` and returns at once, without
// waiting for it. The program inherits this process's environment and
// current folder, but no open handle or descriptor of ours beyond the
// standard ones.
//
//   Windows  CreateProcessA with `path` as the application and the command
//            line of WindowsCommandLine(path, arguments), its main window
//            shown (SW_SHOW); the handles of the new process are closed.
//   POSIX    posix_spawn with argv = {path, arguments...}.
//
// Children on POSIX: every program started here is remembered, and each
// call first reaps those of them that have ended (waitpid with WNOHANG on
// their own ids, so that no other child of the process is touched). So the
// zombies never pile up: at most the ones that ended since the last call
// wait for the next one. The process's handling of SIGCHLD is not changed.
//
// Returns false when the program could not be started (no such file, not
// executable, out of resources); LastErrorCode() then holds the system's
// code. Never throws.
bool StartProgram(const std::string& path, const std::vector<std::string>& arguments);

// The command line of a program and its arguments as CreateProcess wants
// it: the program's path always quoted, each argument quoted when it is
// empty or holds a blank, a tab, a line end, a vertical tab or a double
// quote, with the backslash rules of the Microsoft C runtime, so that the
// program's argv gives back exactly `path` and `arguments`. Pure text; used
// by the Windows implementation and testable everywhere.
std::string WindowsCommandLine(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace pm::platform
