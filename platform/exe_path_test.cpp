#include "platform/exe_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"

namespace pm::platform {
namespace {

TEST(ExecutablePathTest, NamesThisTestProgram) {
  const std::string path = ExecutablePath();
  const std::filesystem::path as_path(path);
  EXPECT_TRUE(as_path.is_absolute()) << path;
  EXPECT_TRUE(FileExists(path)) << path;
  EXPECT_EQ(as_path.stem().string(), "platform_test");
  EXPECT_EQ(DirectoryOf(path).back(), kPathSeparator);
}

}  // namespace
}  // namespace pm::platform
