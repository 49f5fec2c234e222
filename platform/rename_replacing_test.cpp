#include "platform/rename_replacing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::WriteTestFile;

class RenameReplacingTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return temp_ / name; }
  testing::TempDir temp_;
};

TEST_F(RenameReplacingTest, GivesTheFileANewName) {
  WriteTestFile(Path("a.part"), "data");
  RenameReplacing(Path("a.part"), Path("a.pdf"));
  EXPECT_EQ(ReadTestFile(Path("a.pdf")), "data");
  EXPECT_FALSE(std::filesystem::exists(Path("a.part")));
}

TEST_F(RenameReplacingTest, ReplacesAnExistingFile) {
  WriteTestFile(Path("a.part"), "new");
  WriteTestFile(Path("a.pdf"), "");
  RenameReplacing(Path("a.part"), Path("a.pdf"));
  EXPECT_EQ(ReadTestFile(Path("a.pdf")), "new");
  EXPECT_FALSE(std::filesystem::exists(Path("a.part")));
}

TEST_F(RenameReplacingTest, MissingSourceThrows) {
  EXPECT_THROW(RenameReplacing(Path("none.part"), Path("a.pdf")), SystemError);
}

}  // namespace
}  // namespace pm::platform
