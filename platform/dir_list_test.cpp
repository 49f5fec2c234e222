#include "platform/dir_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace pm::platform {
namespace {

namespace fs = std::filesystem;

class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pm_dir_list_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(DirListTest, NamesFilesAndFoldersWithoutDotEntries) {
  Touch("a.pdf");
  Touch("b (2).pdf");
  fs::create_directory(dir_ / "sub.d");
  std::vector<std::string> expected = {"a.pdf", "b (2).pdf", "sub.d"};
  EXPECT_EQ(Sorted(ListDirectoryNames(dir_.string())), expected);
}

TEST_F(DirListTest, AcceptsFolderWithTrailingSeparator) {
  Touch("x.txt");
  std::string with_separator = (dir_ / "").string();
  EXPECT_EQ(ListDirectoryNames(with_separator), std::vector<std::string>{"x.txt"});
}

TEST_F(DirListTest, EmptyAndMissingFoldersGiveNoNames) {
  EXPECT_TRUE(ListDirectoryNames(dir_.string()).empty());
  EXPECT_TRUE(ListDirectoryNames((dir_ / "missing").string()).empty());
}

}  // namespace
}  // namespace pm::platform
