#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

TEST(AppendFileTest, AppendsToWhatIsThereAndSeesOtherWritersAppend) {
  TempDir temp;
  const std::string path = temp / "log.txt";
  WriteTestFile(path, "before\r\n");
  AppendFile log = AppendFile::OpenAlways(path);
  log.Append("one\r\n");
  EXPECT_EQ(ReadTestFile(path), "before\r\none\r\n") << "readable while held, nothing buffered";
  AppendToFile(path, "other\r\n");
  log.Append("two\r\n");
  log.Close();
  EXPECT_FALSE(log.is_open());
  log.Close();
  EXPECT_EQ(ReadTestFile(path), "before\r\none\r\nother\r\ntwo\r\n");
}

TEST(AppendFileTest, OthersMayRenameAndDeleteAHeldFile) {
  TempDir temp;
  AppendFile log = AppendFile::OpenAlways(temp / "log.txt");
  log.Append("a");
  std::filesystem::rename(temp.path() / "log.txt", temp.path() / "log.old");
  log.Append("b");
  EXPECT_TRUE(RemoveFile(temp / "log.old"));
  log.Close();
  EXPECT_FALSE(FileExists(temp / "log.old"));
  AppendFile again = AppendFile::OpenAlways(temp / "log.txt");
  again.Append("c");
  again.Close();
  EXPECT_EQ(ReadTestFile(temp / "log.txt"), "c");
}

TEST(AppendFileTest, CreateNewTakesOnlyAFreeName) {
  TempDir temp;
  AppendFile created = AppendFile::CreateNew(temp / "task.tmp");
  ASSERT_TRUE(created.is_open());
  EXPECT_FALSE(AppendFile::CreateNew(temp / "task.tmp").is_open()) << "held, still taken";
  created.Append("/t:1");
  AppendFile moved = std::move(created);
  EXPECT_FALSE(created.is_open());
  moved.Close();
  EXPECT_EQ(ReadTestFile(temp / "task.tmp"), "/t:1");
  EXPECT_FALSE(AppendFile::CreateNew(temp / "task.tmp").is_open());
  EXPECT_EQ(ReadTestFile(temp / "task.tmp"), "/t:1");
  std::filesystem::create_directory(temp.path() / "folder");
  EXPECT_FALSE(AppendFile::CreateNew(temp / "folder").is_open());
  const std::string missing = temp.dir() + "missing" + std::string(1, kPathSeparator) + "x";
  EXPECT_THROW(AppendFile::CreateNew(missing), SystemError);
  EXPECT_THROW(AppendFile::OpenAlways(missing), SystemError);
}

}  // namespace
}  // namespace pm::platform
