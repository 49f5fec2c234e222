// Sets the object namespace (PM_OBJECT_NAMESPACE) of a running test program
// and puts back what was there. Test code only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pm::platform::testing {

// nullptr removes the variable. Programs started afterwards inherit it; on
// Windows _putenv_s also sets the process's environment block, which the
// Windows implementation reads.
inline void SetObjectNamespace(const char* value) {
#ifdef _WIN32
  _putenv_s("PM_OBJECT_NAMESPACE", value ? value : "");
#else
  if (value) setenv("PM_OBJECT_NAMESPACE", value, 1);
  else unsetenv("PM_OBJECT_NAMESPACE");
#endif
}

// Keeps the value at its construction and puts it back at its end.
class ObjectNamespaceScope {
 public:
  ObjectNamespaceScope() {
    if (const char* old = std::getenv("PM_OBJECT_NAMESPACE")) saved_ = old;
  }
  ~ObjectNamespaceScope() { SetObjectNamespace(saved_ ? saved_->c_str() : nullptr); }
  ObjectNamespaceScope(const ObjectNamespaceScope&) = delete;
  ObjectNamespaceScope& operator=(const ObjectNamespaceScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace pm::platform::testing
