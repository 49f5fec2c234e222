#include "mailpull/fetch_run.h"

#include <gtest/gtest.h>

namespace pm::mailpull {
namespace {

TEST(RunDateTextTest, TimeIsLeftOutOnlyAtExactMidnight) {
  struct Row {
    const char* name;
    int hour, minute, second, millisecond;
    bool with_time;
  };
  const Row rows[] = {
      {"midnight", 0, 0, 0, 0, false},
      {"a millisecond past", 0, 0, 0, 1, true},
      {"a second past", 0, 0, 1, 0, true},
      {"afternoon", 14, 5, 9, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::LocalTime t{.year = 2026,
                                .month = 12,
                                .day = 18,
                                .day_of_week = 5,
                                .hour = row.hour,
                                .minute = row.minute,
                                .second = row.second,
                                .millisecond = row.millisecond};
    const std::string date = platform::LocaleShortDate(t);
    EXPECT_EQ(RunDateText(t), row.with_time ? date + " " + platform::LocaleTimeOfDay(t) : date);
  }
}

}  // namespace
}  // namespace pm::mailpull
