#include "platform/process.h"

namespace pm::platform {

namespace {

// One argument as the Microsoft C runtime reads it back: backslashes are
// literal unless a double quote follows them, so only those runs (and the
// run before the closing quote) are doubled.
void AppendQuotedArgument(std::string& line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string WindowsCommandLine(const std::string& path, const std::vector<std::string>& arguments) {
  // The program's own name is read up to the next double quote, without
  // any backslash rule, and a Windows path holds no double quote: quoting
  // it always keeps a folder with blanks ("Program Files") in one word.
  std::string line = "\"" + path + "\"";
  for (const std::string& argument : arguments) {
    line += ' ';
    AppendQuotedArgument(line, argument);
  }
  return line;
}

}  // namespace pm::platform
