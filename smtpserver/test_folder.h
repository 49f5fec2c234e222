// A fresh folder per test, removed afterwards (the platform tests' TempDir),
// with whole files laid down and read back by their names inside it; its
// path ends with the platform's separator, as every directory value of the
// server does.
#pragma once

#include <filesystem>
#include <string>

#include "platform/temp_dir_for_tests.h"

namespace pm::smtpserver::testing {

class TestFolder {
 public:
  // The folder as the server's directory values spell it.
  std::string dir() const { return temp_.dir(); }
  std::string path(const std::string& name) const { return temp_ / name; }

  void Write(const std::string& name, const std::string& bytes) const {
    platform::testing::WriteTestFile(path(name), bytes);
  }
  std::string Read(const std::string& name) const { return platform::testing::ReadTestFile(path(name)); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

 private:
  platform::testing::TempDir temp_;
};

}  // namespace pm::smtpserver::testing
