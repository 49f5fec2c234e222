// Helpers of the pipeline's tests: a log that keeps its lines, a scratch
// folder with temp/ and spool/ inside, and reading files back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/task_file.h"
#include "pipeline/walker_log.h"
#include "platform/dir_list.h"
#include "platform/fs.h"

namespace pm::pipeline::testing {

class FakeLog : public WalkerLog {
 public:
  void Line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// A fresh folder per test under the system's temp folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A name of its own per folder: on Windows a folder that a program still
    // watches is deleted only once the watch lets it go.
    static int made = 0;
    std::string name = std::string("pm_pipeline_") + info->test_suite_name() + "_" + info->name() + "_" +
                       std::to_string(++made);
    std::replace(name.begin(), name.end(), '/', '_');
    root_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "temp");
    std::filesystem::create_directories(root_ / "spool");
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Folder values as the programs keep them: ending with the separator.
  std::string temp() const { return Folder("temp"); }
  std::string spool() const { return Folder("spool"); }
  std::string Folder(const std::string& name) const { return (root_ / name).string() + platform::kPathSeparator; }

  // Sorted names in a folder, in the ANSI code page as the programs see
  // them.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names = platform::ListDirectoryNames(folder);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path root_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Task numbers 1, 2, 3, ... so tests know the names.
inline TaskNumberSource CountingTaskNumbers(uint16_t first = 1) {
  auto next = std::make_shared<uint16_t>(first);
  return [next] { return (*next)++; };
}

}  // namespace pm::pipeline::testing
