// Reading string values of the system registry.
//
// Windows: the real registry, in its 32-bit view (the fax application is a
// 32-bit program; on 64-bit Windows HKLM\SOFTWARE\WOW6432Node). POSIX: each
// root is a file of its own in ini form, one section per key path
// ("[SOFTWARE\Norlo\Pelmora]", backslashes as on Windows), one "Name=Value"
// line per string value. The files are
//   HKEY_CURRENT_USER:  $PM_REGISTRY_HKCU, else $XDG_CONFIG_HOME/pelmora/hkcu.reg,
//                       else $HOME/.config/pelmora/hkcu.reg
//   HKEY_LOCAL_MACHINE: $PM_REGISTRY_HKLM, else /etc/pelmora/hklm.reg
// (an empty variable counts as unset). Names match without regard to case,
// as in the real registry; values are read trimmed of surrounding blanks, but
// quotes are kept. The files are replaced atomically when written.
#pragma once

#include <string>
#include <string_view>

namespace pm::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

// The string value `name` of key `key_path` under `root`. A missing key, a
// missing value and a value of another type all read as empty (Windows:
// REG_SZ and REG_EXPAND_SZ are strings, the latter read unexpanded). Never
// throws.
std::string ReadRegistryString(RegistryRoot root, std::string_view key_path, std::string_view name);

// Writes a string value, creating the key as needed. For tests and the
// installer tooling; the programs themselves only read. Throws SystemError.
void WriteRegistryString(RegistryRoot root, std::string_view key_path, std::string_view name,
                         std::string_view value);

// Deletes a key with all its values and subkeys; nothing to do when it is
// missing. An empty `key_path` is refused. For tests and tooling. Throws
// SystemError.
void DeleteRegistryTree(RegistryRoot root, std::string_view key_path);

}  // namespace pm::platform
