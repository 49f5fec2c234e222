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

// Starts `path` with `arguments`, its standard input empty and its standard
// error ours, reads its standard output up to the first line end (or its
// end) and waits for it to end. The program inherits our environment and no
// descriptor or handle of ours beyond the standard ones. A program that has
// not printed its line and ended within `timeout` is killed; a line longer
// than `max_line` bytes is refused. Never throws.
//
//   POSIX    posix_spawn with argv = {path, arguments...}, stdout a pipe.
//   Windows  CreateProcessA with WindowsCommandLine(path, arguments), stdout
//            a pipe, no console window.
ProgramLine RunForFirstLine(const std::string& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout, std::size_t max_line);

// Splits a command as a settings value gives it into the program and its
// arguments: words are separated by blanks or tabs, and a double-quoted part
// may hold blanks ("C:\Program Files\tool.exe" --flag). Backslashes are
// kept as they are. Empty when there is no word.
std::vector<std::string> SplitCommandWords(const std::string& command);

}  // namespace pm::platform
