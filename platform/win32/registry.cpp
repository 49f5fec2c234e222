#include <windows.h>

#include "platform/error.h"
#include "platform/registry.h"

namespace pm::platform {
namespace {

HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// One open key, closed on every path out.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// The fax application is a 32-bit program: its keys live in the 32-bit view
// of the registry (HKLM\SOFTWARE\WOW6432Node on 64-bit Windows). A 32-bit
// build is in that view anyway; a 64-bit build asks for it. 32-bit Windows
// ignores the flag.
constexpr REGSAM kView = KEY_WOW64_32KEY;

std::string RootName(RegistryRoot root) {
  return root == RegistryRoot::CurrentUser ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\";
}

}  // namespace

std::string ReadRegistryString(RegistryRoot root, std::string_view key_path, std::string_view name) {
  const std::string path(key_path), value_name(name);
  Key key;
  if (RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_READ | kView, key.out()) != ERROR_SUCCESS) return {};
  // The value may grow between the size query and the read: ask again then.
  for (;;) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::string data(size + 1, '\0');
    DWORD got = size;
    LONG rc = RegQueryValueExA(key.get(), value_name.c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // A stored string need not end with its NUL, or may hold several.
    data.resize(got);
    return data.substr(0, data.find('\0'));
  }
}

void WriteRegistryString(RegistryRoot root, std::string_view key_path, std::string_view name,
                         std::string_view value) {
  const std::string path(key_path), value_name(name), data(value);
  Key key;
  LONG rc = RegCreateKeyExA(RootKey(root), path.c_str(), 0, nullptr, 0, KEY_WRITE | kView, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) throw SystemError::FromCode("Create key " + RootName(root) + path, rc);
  rc = RegSetValueExA(key.get(), value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>(data.size() + 1));
  if (rc != ERROR_SUCCESS) throw SystemError::FromCode("Set value " + RootName(root) + path + "\\" + value_name, rc);
}

void DeleteRegistryTree(RegistryRoot root, std::string_view key_path) {
  const std::string path(key_path);
  // An empty path would name the root itself.
  if (path.empty()) throw SystemError::FromCode("Delete key " + RootName(root), ERROR_INVALID_PARAMETER);
  // RegDeleteTree takes no view: empty the key opened in ours, then delete it.
  Key key;
  LONG rc = RegOpenKeyExA(RootKey(root), path.c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE |
                          KEY_SET_VALUE | kView, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return;
  if (rc == ERROR_SUCCESS) rc = RegDeleteTreeA(key.get(), nullptr);
  if (rc == ERROR_SUCCESS) rc = RegDeleteKeyExA(RootKey(root), path.c_str(), kView, 0);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    throw SystemError::FromCode("Delete key " + RootName(root) + path, rc);
}

}  // namespace pm::platform
