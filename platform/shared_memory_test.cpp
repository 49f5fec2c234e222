#include "platform/shared_memory.h"
#include "platform/object_namespace_for_tests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#define getpid _getpid
#endif

namespace pm::platform {
namespace {

// A name no other test run uses at the same time.
class SharedMemoryTest : public ::testing::Test {
 protected:
  SharedMemoryTest() {
    static std::atomic<int> counter{0};
    name_ = "PmSharedMemoryTest." + std::to_string(getpid()) + "." + std::to_string(counter++);
  }
  ~SharedMemoryTest() override { RemoveSharedMemory(name_); }
  std::string name_;
};

TEST_F(SharedMemoryTest, BlocksOfAnotherNamespaceAreNotSeen) {
  testing::ObjectNamespaceScope scope;
  const std::string own = "shm-test-" + std::to_string(getpid());
  const std::string other = own + "-other";
  testing::SetObjectNamespace(own.c_str());
  SharedMemory block = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(block.is_open());
  testing::SetObjectNamespace(other.c_str());
  EXPECT_FALSE(SharedMemory::OpenExisting(name_).is_open());
  testing::SetObjectNamespace(nullptr);
  EXPECT_FALSE(SharedMemory::OpenExisting(name_).is_open()) << "no namespace: the plain name";
  testing::SetObjectNamespace(own.c_str());
  EXPECT_TRUE(SharedMemory::OpenExisting(name_).is_open());
  block.Close();
  RemoveSharedMemory(name_);
}

TEST_F(SharedMemoryTest, OpeningAMissingBlockFails) {
  EXPECT_FALSE(SharedMemory::OpenExisting(name_).is_open());
}

TEST_F(SharedMemoryTest, CreatedBlockStartsZeroAndIsSharedByName) {
  SharedMemory creator = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(creator.is_open());
  ASSERT_TRUE(creator.MapView(4536));
  const auto* bytes = static_cast<const unsigned char*>(creator.view());
  for (size_t i = 0; i < 4536; ++i) ASSERT_EQ(bytes[i], 0u) << "byte " << i;

  SharedMemory other = SharedMemory::OpenExisting(name_);
  ASSERT_TRUE(other.is_open());
  ASSERT_TRUE(other.MapView(4536));
  StoreSharedWord(other.view(), 3912, -1);
  StoreSharedWord(other.view(), 3916, 0x01020304);
  EXPECT_EQ(LoadSharedWord(creator.view(), 3912), -1);
  EXPECT_EQ(LoadSharedWord(creator.view(), 3916), 0x01020304);
  // Little-endian words, and no byte beside them touched.
  EXPECT_EQ(bytes[3916], 0x04);
  EXPECT_EQ(bytes[3919], 0x01);
  EXPECT_EQ(bytes[3911], 0u);
  EXPECT_EQ(bytes[3920], 0u);
}

TEST_F(SharedMemoryTest, CreatingAnExistingBlockOpensIt) {
  SharedMemory first = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(first.MapView(4536));
  StoreSharedWord(first.view(), 0, 77);
  SharedMemory second = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(second.MapView(4536));
  EXPECT_EQ(LoadSharedWord(second.view(), 0), 77);
}

TEST_F(SharedMemoryTest, BlockEndsWithItsLastHolder) {
  SharedMemory first = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(first.is_open());
  SharedMemory second = SharedMemory::OpenExisting(name_);
  ASSERT_TRUE(second.is_open());
  first.Close();
  SharedMemory third = SharedMemory::OpenExisting(name_);
  EXPECT_TRUE(third.is_open()) << "still held by the second";
  second.Close();
  third.Close();
  EXPECT_FALSE(SharedMemory::OpenExisting(name_).is_open());
}

#ifndef _WIN32
// A holder killed without closing leaves the object behind; nobody holds it,
// so it counts as gone, and a new block starts all zero.
TEST_F(SharedMemoryTest, BlockOfAKilledHolderIsGone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharedMemory block = SharedMemory::Create(name_, 4536, nullptr);
    if (!block.MapView(4536)) _exit(1);
    StoreSharedWord(block.view(), 3916, 1);
    _exit(0);  // no destructor runs, as after kill -9
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const char* space = std::getenv("PM_OBJECT_NAMESPACE");
  std::string object = "/dev/shm/" + name_ + "." + ((space && *space) ? space : std::to_string(getuid()));
  struct stat info {};
  ASSERT_EQ(stat(object.c_str(), &info), 0) << "left behind";

  EXPECT_FALSE(SharedMemory::OpenExisting(name_).is_open());
  SharedMemory fresh = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(fresh.MapView(4536));
  EXPECT_EQ(LoadSharedWord(fresh.view(), 3916), 0);
}
#endif

TEST_F(SharedMemoryTest, BlockShorterThanRequiredIsNotMapped) {
  SharedMemory small = SharedMemory::Create(name_, 16, nullptr);
  ASSERT_TRUE(small.is_open());
  SharedMemory opened = SharedMemory::OpenExisting(name_);
  ASSERT_TRUE(opened.is_open());
  // Windows rounds a view up to whole pages, so ask for more than one page.
  EXPECT_FALSE(opened.MapView(1 << 20));
  EXPECT_EQ(opened.view(), nullptr);
}

TEST_F(SharedMemoryTest, CreatedWithTheAccessListOfLocalUsers) {
  std::unique_ptr<BlockSecurity> security = BlockSecurity::ForLocalUsers();
  ASSERT_NE(security, nullptr);
  SharedMemory block = SharedMemory::Create(name_, 4536, security.get());
  ASSERT_TRUE(block.is_open());
  SharedMemory other = SharedMemory::OpenExisting(name_);
  ASSERT_TRUE(other.is_open());
  EXPECT_TRUE(other.MapView(4536));
#ifndef _WIN32
  struct stat info {};
  const char* space = std::getenv("PM_OBJECT_NAMESPACE");
  std::string object = name_ + "." + ((space && *space) ? space : std::to_string(getuid()));
  ASSERT_EQ(stat(("/dev/shm/" + object).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST_F(SharedMemoryTest, MovedBlockKeepsItsView) {
  SharedMemory block = SharedMemory::Create(name_, 4536, nullptr);
  ASSERT_TRUE(block.MapView(4536));
  void* view = block.view();
  SharedMemory moved = std::move(block);
  EXPECT_EQ(moved.view(), view);
  EXPECT_EQ(block.view(), nullptr);  // NOLINT(bugprone-use-after-move)
  moved.Close();
  EXPECT_FALSE(moved.is_open());
}

}  // namespace
}  // namespace pm::platform
