// The kit's own settings files beside its libraries (pmcommon.ini,
// pelmora-stand-in.ini): "[Section]" and "Key=Value" lines, sections and keys
// matched without regard to case, values trimmed, lines starting with ';' or
// '#' ignored. Read whole at each use; a missing file reads as empty.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pm::hostkit {

class IniText {
 public:
  static IniText Parse(std::string_view text);
  static IniText ReadFile(const std::string& path);

  // The value, or `fallback` when the section or key is missing.
  std::string Get(std::string_view section, std::string_view key, std::string_view fallback = {}) const;
  // A decimal integer; `fallback` when missing or not a number in range.
  long GetInteger(std::string_view section, std::string_view key, long fallback) const;

 private:
  std::map<std::string, std::string> values_;  // "section\nkey", both lower case
};

// Trims blanks (space, tab, CR, LF) at both ends.
std::string_view TrimBlanks(std::string_view text);

}  // namespace pm::hostkit
