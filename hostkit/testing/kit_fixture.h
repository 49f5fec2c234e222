// Test helpers: a private copy of the built kit in a temporary folder, so
// that a test can write users.txt, pmcommon.ini or a key beside the
// libraries without touching the build tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_dir_for_tests.h"

namespace pm::hostkit::testing {

// The build's kit folder and res folder, with the platform's separator and a
// trailing one.
std::string KitDir();
std::string ResDir();

class TempKit {
 public:
  // Copies the named files of the kit folder into a new temporary folder.
  explicit TempKit(const std::vector<std::string>& kit_files);

  // The folder, ending with the separator.
  std::string dir() const { return temp_.dir(); }
  std::string Path(std::string_view name) const { return temp_ / std::string(name); }
  void Write(std::string_view name, std::string_view text) const;
  // Copies a file of the build's kit or res folder (`from` is a full path)
  // into this folder as `name`.
  void CopyIn(const std::string& from, std::string_view name) const;
  std::string Read(std::string_view name) const;
  // Files of a subfolder whose names end with `suffix`, sorted.
  std::vector<std::string> List(std::string_view folder, std::string_view suffix) const;

 private:
  platform::testing::TempDir temp_;  // removed with everything in it at the end
};

}  // namespace pm::hostkit::testing
