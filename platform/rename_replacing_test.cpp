#include "platform/rename_replacing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/error.h"

namespace pm::platform {
namespace {

namespace fs = std::filesystem;

class RenameReplacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pm_rename_" + std::string(::testing::UnitTest::GetInstance()
                                                                        ->current_test_info()
                                                                        ->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(RenameReplacingTest, GivesTheFileANewName) {
  Write("a.part", "data");
  RenameReplacing(Path("a.part"), Path("a.pdf"));
  EXPECT_EQ(Read("a.pdf"), "data");
  EXPECT_FALSE(fs::exists(dir_ / "a.part"));
}

TEST_F(RenameReplacingTest, ReplacesAnExistingFile) {
  Write("a.part", "new");
  Write("a.pdf", "");
  RenameReplacing(Path("a.part"), Path("a.pdf"));
  EXPECT_EQ(Read("a.pdf"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "a.part"));
}

TEST_F(RenameReplacingTest, MissingSourceThrows) {
  EXPECT_THROW(RenameReplacing(Path("none.part"), Path("a.pdf")), SystemError);
}

}  // namespace
}  // namespace pm::platform
