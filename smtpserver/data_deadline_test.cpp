#include "smtpserver/data_deadline.h"

#include <gtest/gtest.h>

namespace pm::smtpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const DataDeadline::TimePoint kStart{seconds(1000)};

// Where a message's data stands at a read and how long the connection may
// then wait for the next bytes, with DataTimeout and DataMinRate.
TEST(DataDeadlineTest, TheWaitIsThePauseUntilTheAverageRateComesFirst) {
  struct Case {
    const char* name;
    int64_t pause;     // DataTimeout, s
    int32_t min_rate;  // DataMinRate, bytes/s
    uint64_t bytes;    // received since the 354
    milliseconds at;   // since the 354
    milliseconds wait;
    bool behind;       // at `at`
  } cases[] = {
      {"at the 354: the pause", 600, 1024, 0, milliseconds(0), milliseconds(600000), false},
      {"within the grace the rate is not looked at", 600, 1024, 0, milliseconds(100000), milliseconds(500000), false},
      {"the grace ends the wait of a trickler", 5, 1024, 3, milliseconds(4000), milliseconds(1000), false},
      {"past the grace and behind: at once", 5, 1024, 3, milliseconds(5000), milliseconds(1), true},
      {"a fast sender waits the whole pause", 600, 1024, 30u << 20, milliseconds(700000), milliseconds(600000), false},
      {"what was sent buys time past the grace", 10, 1000, 15000, milliseconds(12000), milliseconds(3000), false},
      {"a part of a second is rounded up", 1, 1000, 2500, milliseconds(2000), milliseconds(500), false},
      {"behind exactly at the earned time", 10, 1000, 15000, milliseconds(15000), milliseconds(1), true},
      {"no rate: the pause alone", 5, 0, 0, milliseconds(60000), milliseconds(5000), false},
      {"no pause: no bound at all", 0, 1024, 0, milliseconds(60000), milliseconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDeadline deadline(kStart);
    deadline.Received(c.bytes);
    EXPECT_EQ(deadline.Wait(kStart + c.at, seconds(c.pause), c.min_rate), c.wait);
    EXPECT_EQ(deadline.BehindRate(kStart + c.at, seconds(c.pause), c.min_rate), c.behind);
  }
}

// A sender that keeps to the rate is never behind, however long its message
// takes; one that drops below it is, DataTimeout after the 354 at the
// earliest, and the wait armed at its last read ends right then.
TEST(DataDeadlineTest, AStreamAtTheRateGoesOnAndATrickleIsCut) {
  struct Case {
    const char* name;
    uint64_t bytes_per_read;
    milliseconds gap;
    bool cut;
  } cases[] = {
      {"just over 1 KiB/s on a bad line", 1100, milliseconds(1000), false},
      {"bursts of 8 KiB every 7 s", 8192, milliseconds(7000), false},
      {"a byte every 2 s", 1, milliseconds(2000), true},
      {"900 bytes/s", 900, milliseconds(1000), true},
  };
  const seconds pause(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDeadline deadline(kStart);
    DataDeadline::TimePoint now = kStart;
    bool cut = false;
    for (int read = 0; read < 1000; ++read) {
      deadline.Received(c.bytes_per_read);
      const DataDeadline::TimePoint wait_ends = now + deadline.Wait(now, pause, 1024);
      now += c.gap;
      if (now >= wait_ends) {
        cut = true;
        EXPECT_TRUE(deadline.BehindRate(wait_ends, pause, 1024));
        EXPECT_GE(wait_ends, kStart + pause);
        break;
      }
    }
    EXPECT_EQ(cut, c.cut);
  }
}

}  // namespace
}  // namespace pm::smtpserver
