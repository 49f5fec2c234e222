// Registry values for one test, under a key of its own: on POSIX in registry
// files of a temporary folder (named by PM_REGISTRY_HKCU / PM_REGISTRY_HKLM),
// on Windows in the real registry. The key is deleted under both roots and
// the variables are cleared afterwards. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform::testing {

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

class TestRegistryKey {
 public:
  // The key is `parent` + "\" + a random number.
  explicit TestRegistryKey(const std::string& parent) {
    SetEnv("PM_REGISTRY_HKCU", files_ / "hkcu.reg");
    SetEnv("PM_REGISTRY_HKLM", files_ / "hklm.reg");
    std::random_device random;
    base_ = parent + "\\" + std::to_string(random());
  }
  ~TestRegistryKey() {
    try {
      for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) DeleteRegistryTree(root, base_);
    } catch (const SystemError& error) {
      ADD_FAILURE() << "test key left behind: " << error.what();
    }
    SetEnv("PM_REGISTRY_HKCU", "");
    SetEnv("PM_REGISTRY_HKLM", "");
  }
  TestRegistryKey(const TestRegistryKey&) = delete;
  TestRegistryKey& operator=(const TestRegistryKey&) = delete;

  const std::string& base() const { return base_; }
  std::string Key(const std::string& sub) const { return base_ + "\\" + sub; }
  // The folder of the POSIX registry files "hkcu.reg" and "hklm.reg".
  const TempDir& files() const { return files_; }

 private:
  TempDir files_;
  std::string base_;
};

}  // namespace pm::platform::testing
