// Running a helper program for one line of its output (an OAuth access
// token from a token helper), directly and never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace pm::platform {

struct ProgramLine {
  bool ok = false;    // the program printed a line and ended with status 0
  std::string line;   // the first line of its standard output, without CR LF / LF
  std::string error;  // why not, for the log (never the output itself)
};

// Starts `path` with `arguments`, its standard input empty, reads its
// standard output up to the first line end and waits for it to end. Once it
// has ended, output that a child of it still holds open is read for a short
// drain only: the line is what came by then. The program inherits our
// environment and no descriptor or handle of ours; its standard error is a
// pipe whose text we pass on to our standard error (bounded), so that
// nothing the program leaves behind holds our own standard error. A program
// that has not printed its line and ended within `timeout` is killed; a
// line longer than `max_line` bytes is refused. Whichever way it ends, every
// process it started that still runs and has not left its process group or
// job is ended with it before the call returns, a little over half a second
// at most after its end or the time-out. Never throws.
//
//   POSIX    posix_spawn with argv = {path, arguments...} in a process group
//            of its own, stdout and stderr pipes; the group gets SIGTERM,
//            and SIGKILL after a grace. Meanwhile SIGINT, SIGTERM and SIGHUP,
//            when their action is the default one, end the group first and
//            then us (the group does not get our terminal's Ctrl+C). So one
//            thread at a time, and no other changes of those signals' actions
//            meanwhile.
//   Windows  CreateProcessA with WindowsCommandLine(path, arguments),
//            suspended until it is in a job object of its own (ended with
//            TerminateJobObject, and by the system when we end), stdout and
//            stderr pipes, no console window.
ProgramLine RunForFirstLine(const std::string& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout, std::size_t max_line);

// Splits a command as a settings value gives it into the program and its
// arguments: words are separated by blanks or tabs, and a double-quoted part
// may hold blanks ("C:\Program Files\tool.exe" --flag). Backslashes are
// kept as they are. Empty when there is no word.
std::vector<std::string> SplitCommandWords(const std::string& command);

}  // namespace pm::platform
