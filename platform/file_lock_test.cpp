#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::TempDir;

// Held by one owner at a time, also against another thread of the same
// process, and free again once the holder lets go.
TEST(FileLockTest, OneHolderAtATimeAndFreeAgainOnceLetGo) {
  TempDir temp;
  const std::string path = temp / "run.lock";
  FileLock first = FileLock::TryTake(path);
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(FileExists(path));
  bool second_held = true;
  std::thread other([&] { second_held = FileLock::TryTake(path).held(); });
  other.join();
  EXPECT_FALSE(second_held);
  FileLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(FileLock::TryTake(path).held()) << "a moved lock is still held";
  moved = FileLock();
  EXPECT_TRUE(FileLock::TryTake(path).held());
  EXPECT_EQ(ReadWholeFile(path), "") << "the lock writes nothing";
}

TEST(FileLockTest, AFolderThatIsNotThereThrows) {
  TempDir temp;
  EXPECT_THROW(FileLock::TryTake(temp.dir() + "missing" + kPathSeparator + "run.lock"), SystemError);
}

}  // namespace
}  // namespace pm::platform
