// Test helpers: a private copy of the built kit in a temporary folder, so
// that a test can write users.txt, pmcommon.ini or a key beside the
// libraries without touching the build tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pm::hostkit::testing {

// The build's kit folder and res folder, with the platform's separator and a
// trailing one.
std::string KitDir();
std::string ResDir();

class TempKit {
 public:
  // Copies the named files of the kit folder into a new temporary folder.
  explicit TempKit(const std::vector<std::string>& kit_files);
  ~TempKit();
  TempKit(const TempKit&) = delete;
  TempKit& operator=(const TempKit&) = delete;

  // The folder, ending with the separator.
  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + std::string(name); }
  void Write(std::string_view name, std::string_view text) const;
  // Copies a file of the build's kit or res folder (`from` is a full path)
  // into this folder as `name`.
  void CopyIn(const std::string& from, std::string_view name) const;
  std::string Read(std::string_view name) const;
  // Files of a subfolder whose names end with `suffix`, sorted.
  std::vector<std::string> List(std::string_view folder, std::string_view suffix) const;

 private:
  std::string dir_;
};

}  // namespace pm::hostkit::testing
