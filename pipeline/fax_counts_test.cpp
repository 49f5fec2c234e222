/*
 * Checks the counts file through Add and LastHour under a clock that the tests move by hand, so an
 * hour passes at once. The fixture makes a new FaxCounts for each call on one path, so a count
 * that a later call sees has come through the file, as after a restart. ParseFaxCounts and
 * WithinFaxLimit are checked apart from it, over tables.
 */
#include "pipeline/fax_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/temp_dir_for_tests.h"

namespace pm::pipeline {
namespace {

constexpr int64_t kNow = 1800000000;

class FaxCountsTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / std::string(kFaxCountsFileName); }
  FaxCounts Counts() {
    return FaxCounts(path(), [this] { return now_.load(); });
  }

  platform::testing::TempDir dir_;
  std::atomic<int64_t> now_{kNow};
};

TEST_F(FaxCountsTest, CountsPerSenderAcrossRestartsForAnHour) {
  Counts().Add("Alice@Example.com", 2);
  Counts().Add("bob@example.com", 1);
  now_ += 1800;
  Counts().Add("alice@example.com", 3);
  EXPECT_EQ(Counts().LastHour("ALICE@example.com"), 5);
  EXPECT_EQ(Counts().LastHour("bob@example.com"), 1);
  EXPECT_EQ(Counts().LastHour("carol@example.com"), 0);
  now_ += 1800;  // the first two entries are an hour old now
  EXPECT_EQ(Counts().LastHour("alice@example.com"), 3);
  EXPECT_EQ(Counts().LastHour("bob@example.com"), 0);
  Counts().Add("carol@example.com", 1);
  // The write at kNow + 3600 has dropped the two entries of kNow, which are exactly 3600 seconds
  // old, and kept the one of 1800 seconds.
  EXPECT_EQ(platform::testing::ReadTestFile(path()),
            std::to_string(kNow + 1800) + "\t3\talice@example.com\n" + std::to_string(kNow + 3600) +
                "\t1\tcarol@example.com\n");
}

TEST_F(FaxCountsTest, NoFileCountsNothing) {
  EXPECT_EQ(Counts().LastHour("alice@example.com"), 0);
  Counts().Add("alice@example.com", 0);
  EXPECT_EQ(Counts().LastHour("alice@example.com"), 0);
}

TEST_F(FaxCountsTest, KeepsOnlyTheNewestEntries) {
  std::vector<FaxCountEntry> full;
  // The times are equal, so the place in the file decides which entry is the oldest: one more
  // makes 10001, and the first line has to go.
  for (std::size_t i = 0; i < kMaxFaxCountEntries; ++i) full.push_back({kNow - 100, 1, "old@example.com"});
  full.front().sender = "first@example.com";
  platform::testing::WriteTestFile(path(), FormatFaxCounts(full));
  Counts().Add("new@example.com", 1);
  EXPECT_EQ(Counts().LastHour("first@example.com"), 0);
  EXPECT_EQ(Counts().LastHour("old@example.com"), static_cast<int32_t>(kMaxFaxCountEntries - 1));
  EXPECT_EQ(Counts().LastHour("new@example.com"), 1);
}

TEST_F(FaxCountsTest, ASenderCannotBreakTheLines) {
  Counts().Add("a\tb\n1\t99\tvictim@example.com", 1);
  EXPECT_EQ(Counts().LastHour("victim@example.com"), 0);
  EXPECT_EQ(Counts().LastHour(std::string(300, 'x')), 0);
  Counts().Add(std::string(300, 'x'), 1);
  EXPECT_EQ(Counts().LastHour(std::string(300, 'x')), 1);  // cut alike on both sides
}

TEST(ParseFaxCountsTest, BrokenAndOutOfWindowLinesArePassedOver) {
  const std::string now = std::to_string(kNow);
  // An entry at exactly kNow - 3600 is out of the window already; kNow + 3601 is one second too
  // far ahead.
  const std::pair<const char*, std::string> cases[] = {
      {"whole line", now + "\t2\ta@example.com\n"},
      {"no line end (cut short)", now + "\t2\ta@example.com"},
      {"missing field", now + "\t2\n"},
      {"not a number", "soon\t2\ta@example.com\n"},
      {"no faxes", now + "\t0\ta@example.com\n"},
      {"negative faxes", now + "\t-3\ta@example.com\n"},
      {"an hour old", std::to_string(kNow - kFaxCountWindowSeconds) + "\t2\ta@example.com\n"},
      {"from far ahead", std::to_string(kNow + kFaxCountWindowSeconds + 1) + "\t2\ta@example.com\n"},
      {"empty sender", now + "\t2\t\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::vector<FaxCountEntry> entries = ParseFaxCounts(content, kNow);
    EXPECT_EQ(entries.size(), std::string(name) == "whole line" ? 1u : 0u);
  }
}

// The threads share the path but no FaxCounts object. If two of them read the same content before
// either wrote, one count would be lost and the sum would fall short of 4 * 25 = 100.
TEST_F(FaxCountsTest, WritersOnThreadsLoseNoCount) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) Counts().Add("alice@example.com", 1);
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(Counts().LastHour("alice@example.com"), kWriters * kRounds);
}

TEST(WithinFaxLimitTest, Table) {
  // Reaching the limit is still allowed: 3 + 2 = 5 passes, 4 + 2 = 6 does not. INT32_MAX + 1 does
  // not fit in 32 bits and must still come out as over the limit.
  const std::tuple<int32_t, int32_t, int32_t, bool> cases[] = {
      {100, 5, 0, true}, {100, 5, -1, true}, {0, 1, 1, true},   {1, 1, 1, false},
      {3, 2, 5, true},   {4, 2, 5, false},   {INT32_MAX, 1, 5, false},
  };
  for (const auto& [counted, more, max, within] : cases) {
    SCOPED_TRACE(std::to_string(counted) + "+" + std::to_string(more) + " of " + std::to_string(max));
    EXPECT_EQ(WithinFaxLimit(counted, more, max), within);
  }
}

}  // namespace
}  // namespace pm::pipeline
