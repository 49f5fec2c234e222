#include "platform/folder_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/dir_list.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

TEST(FolderCheckTest, TellsWhyAFolderCannotBeUsedAndLeavesNothing) {
  testing::TempDir temp;
  WriteWholeFile(temp / "file", "x");
  WriteWholeFile(temp / "~pmprobe.tmp", "");  // left by a check that was killed
  struct Row {
    const char* name;
    std::string folder;
    std::string problem;  // its beginning
  };
  const Row rows[] = {
      {"usable", temp.dir(), ""},
      {"usable, without its separator", temp.dir().substr(0, temp.dir().size() - 1), ""},
      {"missing: made", temp.dir() + "made" + kPathSeparator + "below", ""},
      {"a file in its place", temp / "file", "cannot be made"},
      {"below a file", temp.dir() + "file" + kPathSeparator + "sub", "cannot be made"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FolderProblem(row.folder), row.problem);
  }
  EXPECT_TRUE(ListDirectoryNames(temp.dir() + "made" + kPathSeparator + "below").empty()) << "the probe is gone";
  std::vector<std::string> names = ListDirectoryNames(temp.dir());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "made"}));
}

}  // namespace
}  // namespace pm::platform
