// pmctl check: pelmora.ini read as pmsmtp and mailpull read it, every key's
// effective value and where it came from, and an error for each surprise
// that the programs themselves pass over in silence (they fall back to a
// default, or fail only when the setting is used). The keys and their rules
// are the rows of settings_table.h; every other mailbox section that
// mailpull would read ("POP3.office2") is held to the rows of [POP3].
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::pmctl {

struct CheckedSetting {
  std::string section;
  std::string key;
  std::string value;  // as the programs use it
  bool from_file = false;
  bool differs = false;  // the value is not the default
};

struct SettingsReport {
  std::string ini_path;
  std::vector<CheckedSetting> settings;
  std::vector<std::string> errors;
  // Not wrong yet, but soon (a certificate about to expire), or settings
  // that work as written but leave a door open; no error.
  std::vector<std::string> warnings;
};

struct CheckOptions {
  // The clear text of a stored password as the programs decode it (through
  // the engine library); nullopt when the decoder itself is not at hand,
  // with the reason in `why`. Null: passwords are not checked.
  std::function<std::optional<std::string>(std::string_view stored, std::string& why)> decode_password;
  // The server's certificate gives a warning when it expires within this.
  std::chrono::hours expiry_warning = std::chrono::hours(24 * 30);
};

// Checks `data_dir` + "pelmora.ini" and the folders it names. `data_dir`
// ends with the path separator.
SettingsReport CheckSettings(const std::string& data_dir, const CheckOptions& options = {});

// The report as pmctl prints it: one line per setting (with `only_changed`,
// only those whose value is not the default), then "warning: " and
// "error: " lines.
std::string FormatReport(const SettingsReport& report, bool only_changed = false);

}  // namespace pm::pmctl
