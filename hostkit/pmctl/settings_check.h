// pmctl check: pelmora.ini read as pmsmtp and mailpull read it, every key's
// effective value and where it came from, and an error for each surprise
// that the programs themselves pass over in silence (they fall back to a
// default, or fail only when the setting is used).
#pragma once

#include <string>
#include <vector>

namespace pm::pmctl {

struct CheckedSetting {
  std::string section;
  std::string key;
  std::string value;  // as the programs use it
  bool from_file = false;
};

struct SettingsReport {
  std::string ini_path;
  std::vector<CheckedSetting> settings;
  std::vector<std::string> errors;
  // Settings that work as written but leave a door open; no error.
  std::vector<std::string> warnings;
};

// Checks DataDir + "pelmora.ini" and the folders it names. `data_dir` ends
// with the path separator.
SettingsReport CheckSettings(const std::string& data_dir);

// The report as pmctl prints it: one line per setting, then "warning: " and
// "error: " lines.
std::string FormatReport(const SettingsReport& report);

}  // namespace pm::pmctl
