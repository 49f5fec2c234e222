#include "smtpserver/time_texts.h"

#include <gtest/gtest.h>

namespace pm::smtpserver {
namespace {

using platform::LocalTime;
using platform::TimeZoneRules;
using InForce = TimeZoneRules::InForce;

LocalTime At(int year, int month, int day, int hour, int minute, int second, int ms) {
  LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = ms;
  return t;
}

TEST(LogStampTest, PadsEveryField) {
  struct Row {
    const char* name;
    LocalTime time;
    const char* separator;
    const char* expected;
  } rows[] = {
      {"small values", At(2026, 1, 2, 3, 4, 5, 6), ":", "02.01.2026 03:04:05.006"},
      {"largest values", At(2026, 12, 31, 23, 59, 59, 999), ":", "31.12.2026 23:59:59.999"},
      {"midnight", At(2027, 6, 15, 0, 0, 0, 0), ":", "15.06.2027 00:00:00.000"},
      {"locale separator", At(2026, 3, 9, 10, 20, 30, 40), ".", "09.03.2026 10.20.30.040"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LogStamp(row.time, row.separator), row.expected);
  }
}

TEST(TrimTrailingBlanksTest, RemovesOnlyTrailingBlanks) {
  EXPECT_EQ(TrimTrailingBlanks("13:45:07  "), "13:45:07");
  EXPECT_EQ(TrimTrailingBlanks(" 1.2.26"), " 1.2.26");
  EXPECT_EQ(TrimTrailingBlanks("   "), "");
}

// The bias examples of the greeting date.
TEST(ZoneOffsetTest, BiasInForceAndItsText) {
  struct Row {
    const char* name;
    TimeZoneRules zone;
    const char* expected;
  } rows[] = {
      {"three hours ahead, standard time", {InForce::kStandard, -180, 0, 0}, "+0300"},
      {"US eastern, daylight time", {InForce::kDaylight, 300, 0, -60}, "-0400"},
      {"US eastern, standard time", {InForce::kStandard, 300, 0, -60}, "-0500"},
      {"UTC zone with daylight rules, daylight time", {InForce::kDaylight, 0, 0, -60}, "+0100"},
      {"UTC zone with daylight rules, standard time", {InForce::kStandard, 0, 0, -60}, "-0000"},
      {"half-hour zone", {InForce::kStandard, -330, 0, -60}, "+0530"},
      {"standard bias counts in standard time", {InForce::kStandard, -60, -60, 0}, "+0200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<int32_t> bias = BiasInForce(row.zone);
    ASSERT_TRUE(bias.has_value());
    EXPECT_EQ(ZoneOffsetText(*bias), row.expected);
  }
}

TEST(ZoneOffsetTest, NoBiasWithoutDaylightRulesOrAnswer) {
  EXPECT_FALSE(BiasInForce({InForce::kNoDaylightRules, -180, 0, 0}).has_value());
  EXPECT_FALSE(BiasInForce({InForce::kQueryFailed, 0, 0, 0}).has_value());
}

}  // namespace
}  // namespace pm::smtpserver
