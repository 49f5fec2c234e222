#include "hostkit/testing/kit_fixture.h"

#include <algorithm>
#include <filesystem>

#include "hostkit/kit_env.h"

namespace pm::hostkit::testing {
namespace {

std::string Native(std::string path) {
  for (char& c : path)
    if (c == '/') c = kSeparator;
  return path;
}

}  // namespace

std::string KitDir() { return Native(PM_KIT_DIR); }
std::string ResDir() { return Native(PM_KIT_RES_DIR); }

TempKit::TempKit(const std::vector<std::string>& kit_files) {
  for (const std::string& file : kit_files)
    std::filesystem::copy_file(KitDir() + file, Path(file), std::filesystem::copy_options::overwrite_existing);
}

void TempKit::Write(std::string_view name, std::string_view text) const {
  platform::testing::WriteTestFile(Path(name), text);
}

void TempKit::CopyIn(const std::string& from, std::string_view name) const {
  std::filesystem::copy_file(from, Path(name), std::filesystem::copy_options::overwrite_existing);
}

std::string TempKit::Read(std::string_view name) const { return platform::testing::ReadTestFile(Path(name)); }

std::vector<std::string> TempKit::List(std::string_view folder, std::string_view suffix) const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(Path(folder)), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pm::hostkit::testing
