#include "platform/dir_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

class DirListTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { testing::WriteTestFile(temp_ / name, "x"); }
  std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Folder() const { return temp_.path().string(); }  // without a trailing separator
  testing::TempDir temp_;
};

TEST_F(DirListTest, NamesFilesAndFoldersWithoutDotEntries) {
  Touch("a.pdf");
  Touch("b (2).pdf");
  std::filesystem::create_directory(temp_.path() / "sub.d");
  std::vector<std::string> expected = {"a.pdf", "b (2).pdf", "sub.d"};
  EXPECT_EQ(Sorted(ListDirectoryNames(Folder())), expected);
}

TEST_F(DirListTest, AcceptsFolderWithTrailingSeparator) {
  Touch("x.txt");
  EXPECT_EQ(ListDirectoryNames(temp_.dir()), std::vector<std::string>{"x.txt"});
}

TEST_F(DirListTest, EmptyAndMissingFoldersGiveNoNames) {
  EXPECT_TRUE(ListDirectoryNames(Folder()).empty());
  EXPECT_TRUE(ListDirectoryNames(temp_ / "missing").empty());
}

}  // namespace
}  // namespace pm::platform
