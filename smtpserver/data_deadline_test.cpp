#include "smtpserver/data_deadline.h"

#include <gtest/gtest.h>

namespace pm::smtpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const DataDeadline::TimePoint kStart{seconds(1000)};

// Where a message's data stands at a read, with DataTimeout and DataMinRate.
TEST(DataDeadlineTest, BehindTheRateOnlyAfterTheGraceAndPastWhatTheBytesEarned) {
  struct Case {
    const char* name;
    int64_t pause;     // DataTimeout, s
    int32_t min_rate;  // DataMinRate, bytes/s
    uint64_t bytes;    // received since the 354
    milliseconds at;   // since the 354
    bool behind;
  } cases[] = {
      {"within the grace nothing is looked at", 600, 1024, 0, milliseconds(599999), false},
      {"the grace ends with too little", 600, 1024, 0, milliseconds(600000), true},
      {"a trickler past the grace", 5, 1024, 3, milliseconds(5500), true},
      {"a fast sender long after the grace", 600, 1024, 30u << 20, milliseconds(3000000), false},
      {"what was sent buys time past the grace", 10, 1000, 15000, milliseconds(14999), false},
      {"and no more than that", 10, 1000, 15000, milliseconds(15000), true},
      {"parts of a second count", 1, 1000, 2500, milliseconds(2499), false},
      {"no rate: never", 5, 0, 0, milliseconds(60000), false},
      {"no pause: never", 0, 1024, 0, milliseconds(60000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDeadline deadline(kStart);
    deadline.Received(c.bytes);
    EXPECT_EQ(deadline.BehindRate(kStart + c.at, seconds(c.pause), c.min_rate), c.behind);
  }
}

// Senders at their pace, looked at with each read: one that keeps to the
// rate on average is never behind, however long it takes; one below it is,
// at its first read after DataTimeout.
TEST(DataDeadlineTest, AStreamAtTheRateGoesOnAndATrickleIsCut) {
  struct Case {
    const char* name;
    uint64_t bytes_per_read;
    milliseconds gap;
    int cut_at_read;  // 0: never
  } cases[] = {
      {"just over 1 KiB/s on a bad line", 1100, milliseconds(1000), 0},
      {"bursts of 8 KiB every 7 s", 8192, milliseconds(7000), 0},
      {"a byte every 2 s", 1, milliseconds(2000), 5},
      {"900 bytes/s", 900, milliseconds(1000), 10},
  };
  const seconds pause(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDeadline deadline(kStart);
    int cut_at_read = 0;
    for (int read = 0; read < 1000 && cut_at_read == 0; ++read) {
      deadline.Received(c.bytes_per_read);
      if (deadline.BehindRate(kStart + read * c.gap, pause, 1024)) cut_at_read = read;
    }
    EXPECT_EQ(cut_at_read, c.cut_at_read);
  }
}

}  // namespace
}  // namespace pm::smtpserver
