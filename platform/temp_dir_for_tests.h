// A fresh folder for one test, removed with everything in it afterwards.
// Test code only: std::filesystem stands in for the platform layer here so
// that the tests do not check the layer with itself.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/fs.h"

namespace pm::platform::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("pm-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, ending with the platform's separator.
  std::string dir() const { return WithTrailingSeparator(path_.string()); }
  std::string operator/(const std::string& name) const { return dir() + name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pm::platform::testing
