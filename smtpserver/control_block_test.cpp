#include "smtpserver/control_block.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace pm::smtpserver {
namespace {

TEST(MakeGlobalNameTest, GlobalPrefixOnlyForAServiceOnNewerSystems) {
  struct Row {
    const char* name;
    int32_t win_version;
    bool service;
    const char* expected;
  } rows[] = {
      {"service on a system with a global namespace", 3, true, "Global\\PMServerMapFile"},
      {"newer system", 5, true, "Global\\PMServerMapFile"},
      {"not a service", 3, false, "PMServerMapFile"},
      {"older system", 2, true, "PMServerMapFile"},
      {"version not known yet", 0, true, "PMServerMapFile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MakeGlobalName(kControlBlockBaseName, row.win_version, row.service), row.expected);
  }
}

TEST(ControlBlockTest, WordsSitAtTheirOffsetsInLittleEndianOrder) {
  std::vector<unsigned char> bytes(kControlBlockSize + 8, 0xAA);
  void* view = bytes.data() + 8;  // keep the words 4-byte aligned
  ControlBlock block(view);
  block.SetCommand(-1);
  block.SetServerActive(1);
  EXPECT_EQ(block.Command(), -1);
  EXPECT_EQ(block.ServerActive(), 1);
  const unsigned char* base = bytes.data() + 8;
  EXPECT_EQ(base[3912], 0xFF);
  EXPECT_EQ(base[3915], 0xFF);
  EXPECT_EQ(base[3916], 0x01);
  EXPECT_EQ(base[3917], 0x00);
  EXPECT_EQ(base[3911], 0xAA);
  EXPECT_EQ(base[3920], 0xAA);
}

// Each word of the status block has bytes of its own inside the block, so
// that setting one never changes another.
TEST(StatusBlockTest, WordsDoNotOverlapAndFitTheBlock) {
  std::vector<int32_t> words(kStatusBlockSize / 4, 0);
  StatusBlock block(words.data());
  EXPECT_FALSE(block.HasLayout());
  block.MarkLayout();
  block.SetListening(true);
  block.SetListenPort(2525);
  block.SetStartTime(0xFFFFFFF0u);
  block.SetReloadErrors(3);
  block.SetPortState(0, 2525, true);
  block.SetPortState(1, 2587, false);
  block.SetPortState(2, 2465, true);
  for (int i = 0; i < kCounterCount; ++i)
    for (int n = 0; n <= i; ++n) block.Count(static_cast<StatusCounter>(i));
  EXPECT_TRUE(block.HasLayout());
  EXPECT_TRUE(block.Listening());
  EXPECT_EQ(block.ListenPort(), 2525);
  EXPECT_EQ(block.StartTime(), 0xFFFFFFF0u);
  EXPECT_EQ(block.ReloadErrors(), 3);
  for (int i = 0; i < kCounterCount; ++i) EXPECT_EQ(block.Counter(static_cast<StatusCounter>(i)), i + 1) << i;
  const std::pair<int32_t, bool> ports[] = {{2525, true}, {2587, false}, {2465, true}};
  for (std::size_t i = 0; i < kPortCount; ++i) {
    EXPECT_EQ(block.PortOf(i), ports[i].first) << i;
    EXPECT_EQ(block.PortListens(i), ports[i].second) << i;
  }
  // One port's state leaves the others' bits alone.
  block.SetPortState(0, 2525, false);
  block.SetPortState(1, 2587, true);
  EXPECT_FALSE(block.PortListens(0));
  EXPECT_TRUE(block.PortListens(1));
  EXPECT_TRUE(block.PortListens(2));
  EXPECT_LE(kCountersOffset + 4 * kCounterCount, kPortsListeningOffset);
  EXPECT_LE(kPortsListeningOffset + 4, kStatusBlockSize);
}

// Stores run on worker threads: counts from several threads at once are all
// kept.
TEST(StatusBlockTest, CountsFromManyThreadsAreAllKept) {
  std::vector<int32_t> words(kStatusBlockSize / 4, 0);
  StatusBlock block(words.data());
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) block.Count(StatusCounter::MessagesStored);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(block.Counter(StatusCounter::MessagesStored), kThreads * kEach);
  EXPECT_EQ(block.Counter(StatusCounter::RefusedSender), 0);
}

}  // namespace
}  // namespace pm::smtpserver
