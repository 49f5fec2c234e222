// Every file service on a folder deeper than the 260 characters of a plain
// Windows path (and in a form that only the long form resolves: "/" and
// "..").
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/dir_list.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/rename_replacing.h"
#include "platform/sync_batch.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

TEST(DeepPathTest, EveryFileServiceWorksBeyond260Characters) {
  testing::TempDir temp;
  std::string deep = temp.dir();
  while (deep.size() < 300) deep += std::string(40, 'd') + kPathSeparator;
  ASSERT_TRUE(CreateDirectories(deep));
  ASSERT_TRUE(DirectoryExists(deep));
  // The same folder once more, by a way round through ".." and "/".
  const std::string roundabout = deep + "x" + kPathSeparator + ".." + '/';
  ASSERT_TRUE(CreateDirectories(deep + "x"));

  const std::string file = deep + std::string(60, 'f') + ".tsk";
  WriteWholeFileAtomic(file, "task");
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(FileSize(roundabout + std::string(60, 'f') + ".tsk"), 4);
  EXPECT_EQ(ReadWholeFile(file), "task");

  AppendFile appended = AppendFile::CreateNew(deep + "journal.jnl");
  ASSERT_TRUE(appended.is_open());
  appended.Append("+line\r\n");
  appended.Sync();
  appended.Close();
  EXPECT_FALSE(AppendFile::CreateNew(deep + "journal.jnl").is_open()) << "the name is taken";
  EXPECT_TRUE(CreateFileExclusive(deep + "reserved.pdf"));
  EXPECT_FALSE(CreateFileExclusive(deep + "reserved.pdf"));

  EXPECT_TRUE(RenameNoReplace(deep + "journal.jnl", deep + "moved.jnl"));
  EXPECT_FALSE(RenameNoReplace(deep + "moved.jnl", file));
  RenameReplacing(deep + "moved.jnl", deep + "reserved.pdf");
  CopyFileReplacing(file, deep + "copy.tsk");
  {
    SyncBatch batch;
    SyncFile(deep + "copy.tsk");
    SyncDirectory(deep);
    batch.Commit();
  }
  SyncFile(file);
  SyncDirectory(deep);
  EXPECT_TRUE(FileLock::TryTake(deep + "run.lock").held());

  std::vector<std::string> names = ListDirectoryNames(roundabout);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"copy.tsk", std::string(60, 'f') + ".tsk", "reserved.pdf", "run.lock",
                                             "x"}));
  EXPECT_TRUE(RemoveFile(deep + "copy.tsk"));
  EXPECT_TRUE(RemoveFile(deep + "copy.tsk")) << "a file that is gone counts as removed";
  EXPECT_FALSE(FileExists(deep + "copy.tsk"));
}

}  // namespace
}  // namespace pm::platform
