// Every key of pelmora.ini that pmsmtp and mailpull read: its section, type,
// default, range, the programs that read it and one line of help. pmctl
// check judges a settings file by it, and docs/settings.md and
// pelmora.ini.example are printed from it (settings_docs.h), so that a key
// is described in one place. A new key is one row of kSettingKeys.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace pm::pmctl {

enum class SettingType {
  kText,
  kFlag,            // 0 or 1 (any other whole number counts as 1)
  kInteger,         // a whole number within [min, max]
  kPort,            // 1 to 65535
  kLogPort,         // 0 or less: no log port; else up to 65535
  kExtensions,      // comma-separated, never empty
  kFolder,          // must exist and be writable
  kSecurity,        // none (or empty), tls or stls
  kCaFile,          // empty, or a PEM file of CA certificates that loads
  kTlsVersion,      // the oldest TLS version: 1.2 or 1.3 (or empty)
  kStoredPassword,  // the stored form that pmpasswd writes, never the clear text
  kLanguage,        // the built-in language, or one with a .lng file in the data folder
  kFile,            // a file name, relative ones taken from the data folder
  kProtocol,        // pop3 (or empty) or imap
  kAfterFax,        // keep (or empty), delete, seen or move:FOLDER
  kOAuthProvider,   // empty, microsoft, google or custom
};

// Which programs read a key (a bit set).
enum Program : unsigned {
  kPmsmtp = 1,
  kMailpull = 2,
};

struct SettingKey {
  std::string_view section;
  std::string_view key;
  SettingType type;
  std::string_view fallback;  // the default, as the programs' readers have it
  unsigned programs;
  std::string_view help;      // one line, no line end
  int32_t min = std::numeric_limits<int32_t>::min();
  int32_t max = std::numeric_limits<int32_t>::max();
};

// In the order of the sections as the example file has them.
std::span<const SettingKey> SettingKeys();

// The row of `section` / `key` (either in any letter case); null when none.
const SettingKey* FindSettingKey(std::string_view section, std::string_view key);

// The sections that belong to the gateway alone: any other key there is a
// typo. The other sections are the fax application's and hold more keys.
std::span<const std::string_view> OwnSections();

// "pmsmtp", "mailpull" or "pmsmtp, mailpull".
std::string_view ProgramNames(unsigned programs);

// The range as the documents print it ("1 to 65535", "0 or 1"); empty for
// texts.
std::string RangeText(const SettingKey& key);

}  // namespace pm::pmctl
