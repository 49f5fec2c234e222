// The registry on POSIX: one ini-form file per root (see registry.h).
#include <cerrno>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/common/ini_text.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace pm::platform {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// "" when no file can be named (no variable and no home folder).
std::string RegistryFile(RegistryRoot root) {
  if (root == RegistryRoot::LocalMachine) {
    std::string file = Environment("PM_REGISTRY_HKLM");
    return file.empty() ? "/etc/pelmora/hklm.reg" : file;
  }
  if (std::string file = Environment("PM_REGISTRY_HKCU"); !file.empty()) return file;
  if (std::string config = Environment("XDG_CONFIG_HOME"); !config.empty()) return config + "/pelmora/hkcu.reg";
  if (std::string home = Environment("HOME"); !home.empty()) return home + "/.config/pelmora/hkcu.reg";
  return {};
}

std::string WritableRegistryFile(RegistryRoot root) {
  std::string file = RegistryFile(root);
  if (file.empty()) throw SystemError::FromCode("No registry file: neither PM_REGISTRY_HKCU nor HOME is set", ENOENT);
  if (std::string dir = DirectoryOf(file); !dir.empty()) CreateDirectories(dir);
  return file;
}

}  // namespace

std::string ReadRegistryString(RegistryRoot root, std::string_view key_path, std::string_view name) {
  const std::string text = ini::ReadFileOrEmpty(RegistryFile(root));
  return std::string(ini::FindValue(text, key_path, name).value_or(std::string_view()));
}

void WriteRegistryString(RegistryRoot root, std::string_view key_path, std::string_view name,
                         std::string_view value) {
  const std::string file = WritableRegistryFile(root);
  WriteWholeFileAtomic(file, ini::SetValue(ini::ReadFileOrEmpty(file), key_path, name, value));
}

void DeleteRegistryTree(RegistryRoot root, std::string_view key_path) {
  key_path = ini::Trim(key_path);
  // An empty path would name the root itself.
  if (key_path.empty()) throw SystemError::FromCode("Delete key: empty key path", EINVAL);
  const std::string file = RegistryFile(root);
  const std::string text = ini::ReadFileOrEmpty(file);
  const std::string updated = ini::RemoveSections(text, [key_path](std::string_view section) {
    return EqualsIgnoreCase(section, key_path) ||
           (section.size() > key_path.size() && section[key_path.size()] == '\\' &&
            EqualsIgnoreCase(section.substr(0, key_path.size()), key_path));
  });
  if (updated != text) WriteWholeFileAtomic(file, updated);
}

}  // namespace pm::platform
