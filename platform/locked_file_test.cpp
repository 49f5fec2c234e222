#include "platform/locked_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using namespace std::chrono_literals;

TEST(LockedFileTest, CreatesReadsAndReplacesWhole) {
  testing::TempDir dir;
  const std::string path = dir / "counts.txt";
  bool cut = true;
  {
    LockedFile file(path, 1s);
    EXPECT_EQ(file.Read(100, cut), "");
    EXPECT_FALSE(cut);
    file.Replace("a longer first content\n");
    file.Replace("short\n");  // nothing of the longer one is left
  }
  LockedFile file(path, 1s);
  EXPECT_EQ(file.Read(100, cut), "short\n");
  EXPECT_FALSE(cut);
  EXPECT_EQ(file.Read(5, cut), "short");
  EXPECT_TRUE(cut);
  EXPECT_EQ(file.Read(6, cut), "short\n");
  EXPECT_FALSE(cut);
}

TEST(LockedFileTest, SecondHolderWaitsWithinItsBound) {
  testing::TempDir dir;
  const std::string path = dir / "counts.txt";
  LockedFile first(path, 1s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(LockedFile(path, 50ms), SystemError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(LockedFileTest, MissingFolderThrows) {
  testing::TempDir dir;
  EXPECT_THROW(LockedFile(dir / "no/such/counts.txt", 10ms), SystemError);
}

// Writers on real threads, each with its own handle as a second process
// would have: no increment is lost.
TEST(LockedFileTest, NoUpdateLostBetweenWriters) {
  testing::TempDir dir;
  const std::string path = dir / "counter.txt";
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        LockedFile file(path, 10s);
        bool cut = false;
        const std::string text = file.Read(32, cut);
        const int value = text.empty() ? 0 : std::stoi(text);
        file.Replace(std::to_string(value + 1));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  LockedFile file(path, 1s);
  bool cut = false;
  EXPECT_EQ(file.Read(32, cut), std::to_string(kWriters * kRounds));
}

}  // namespace
}  // namespace pm::platform
