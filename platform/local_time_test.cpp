#include "platform/local_time.h"

#include <gtest/gtest.h>

namespace pm::platform {
namespace {

TEST(LocalTimeTest, CurrentTimeHasFieldsInRange) {
  LocalTime now = CurrentLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_GE(now.day_of_week, 0);
  EXPECT_LE(now.day_of_week, 6);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  EXPECT_LE(now.second, 60);
  EXPECT_LE(now.millisecond, 999);
}

TEST(LocalTimeTest, LocaleTextsShowTheGivenTime) {
  const LocalTime time{.year = 2026, .month = 11, .day = 27, .day_of_week = 5, .hour = 13, .minute = 45, .second = 7};
  std::string date = LocaleShortDate(time);
  std::string clock = LocaleTimeOfDay(time);
  EXPECT_NE(date.find("27"), std::string::npos) << date;
  EXPECT_NE(date.find("11"), std::string::npos) << date;
  EXPECT_NE(clock.find("45"), std::string::npos) << clock;
  EXPECT_NE(clock.find("07"), std::string::npos) << clock;
  EXPECT_FALSE(LocaleTimeSeparator().empty());
}

TEST(LocalTimeTest, TimeZoneRulesAreKnownAndPlausible) {
  TimeZoneRules zone = CurrentTimeZone();
  EXPECT_NE(zone.in_force, TimeZoneRules::InForce::kQueryFailed);
  // Zones lie between UTC-12 and UTC+14.
  EXPECT_GE(zone.bias, -14 * 60);
  EXPECT_LE(zone.bias, 12 * 60);
}

}  // namespace
}  // namespace pm::platform
