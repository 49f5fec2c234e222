#include "platform/folder_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

std::vector<std::string> Sorted(const std::unordered_set<std::string>& names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

using Names = std::vector<std::string>;

TEST(FolderNamesTest, FollowsWhatOthersDoInTheFolder) {
  TempDir temp;
  WriteTestFile(temp / "before.pdf", "x");
  FolderNames names(temp.dir());
  EXPECT_EQ(Sorted(names.Current()), Names{"before.pdf"});

  WriteTestFile(temp / "a.pdf", "x");
  std::filesystem::create_directory(temp.path() / "sub");
  EXPECT_EQ(Sorted(names.Current()), (Names{"a.pdf", "before.pdf", "sub"}));

  std::filesystem::rename(temp.path() / "a.pdf", temp.path() / "b (2).pdf");
  std::filesystem::remove(temp.path() / "before.pdf");
  WriteTestFile((temp.path() / "sub" / "inside.pdf").string(), "not in the folder itself");
  EXPECT_EQ(Sorted(names.Current()), (Names{"b (2).pdf", "sub"}));

  // Made and removed between two calls: not there.
  WriteTestFile(temp / "brief.pdf", "x");
  std::filesystem::remove(temp.path() / "brief.pdf");
  EXPECT_EQ(Sorted(names.Current()), (Names{"b (2).pdf", "sub"}));
}

TEST(FolderNamesTest, AFolderRemovedMissingOrMadeAgainIsListedAgain) {
  TempDir temp;
  const std::filesystem::path folder = temp.path() / "temp";
  std::string dir = WithTrailingSeparator(folder.string());
  FolderNames names(dir);
  EXPECT_TRUE(names.Current().empty()) << "missing";

  std::filesystem::create_directory(folder);
  WriteTestFile(dir + "one.pdf", "x");
  EXPECT_EQ(Sorted(names.Current()), Names{"one.pdf"});

  std::filesystem::remove_all(folder);
  EXPECT_TRUE(names.Current().empty());
  std::filesystem::create_directory(folder);
  WriteTestFile(dir + "two.pdf", "x");
  EXPECT_EQ(Sorted(names.Current()), Names{"two.pdf"});

  // Moved away and replaced by another folder of the same name.
  std::filesystem::rename(folder, temp.path() / "old");
  std::filesystem::create_directory(folder);
  WriteTestFile(dir + "three.pdf", "x");
  WriteTestFile((temp.path() / "old" / "late.pdf").string(), "x");
  EXPECT_EQ(Sorted(names.Current()), Names{"three.pdf"});
}

}  // namespace
}  // namespace pm::platform
