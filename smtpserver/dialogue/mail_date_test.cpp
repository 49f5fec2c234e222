#include "smtpserver/dialogue/mail_date.h"

#include <gtest/gtest.h>

namespace pm::smtp {
namespace {

using InForce = platform::TimeZoneRules::InForce;

platform::LocalTime Time(int year, int month, int day, int day_of_week, int hour, int minute, int second) {
  platform::LocalTime time;
  time.year = year;
  time.month = month;
  time.day = day;
  time.day_of_week = day_of_week;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.millisecond = 999;
  return time;
}

TEST(FormatMailDateTest, OffsetOfTheZoneInForce) {
  struct Row {
    const char* name;
    platform::TimeZoneRules zone;
    const char* offset;
  };
  const Row rows[] = {
      {"three hours ahead, standard time", {InForce::kStandard, -180, 0, -60}, "+0300"},
      {"base 300 in daylight time", {InForce::kDaylight, 300, 0, -60}, "-0400"},
      {"base 300 in standard time", {InForce::kStandard, 300, 0, -60}, "-0500"},
      {"UTC", {InForce::kStandard, 0, 0, 0}, "-0000"},
      {"base 0 in daylight time", {InForce::kDaylight, 0, 0, -60}, "+0100"},
      {"base 0 in standard time", {InForce::kStandard, 0, 0, -60}, "-0000"},
      {"a standard bias of its own", {InForce::kStandard, -60, -30, 0}, "+0130"},
      {"half-hour zone", {InForce::kStandard, -330, 0, 0}, "+0530"},
      {"quarter-hour zone behind UTC", {InForce::kStandard, 225, 0, 0}, "-0345"},
      {"no daylight-saving rules: the base bias", {InForce::kNoDaylightRules, -180, 0, -60}, "+0300"},
      {"no daylight-saving rules behind UTC", {InForce::kNoDaylightRules, 480, 0, 0}, "-0800"},
      {"failed zone query: unknown offset", {InForce::kQueryFailed, 0, 0, 0}, "-0000"},
  };
  const platform::LocalTime time = Time(2026, 3, 3, 2, 14, 5, 9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatMailDate(time, row.zone), std::string("Tue, 03 Mar 2026 14:05:09 ") + row.offset);
  }
}

TEST(FormatMailDateTest, EnglishNamesAndTwoDigitFields) {
  struct Row {
    platform::LocalTime time;
    const char* expected;
  };
  const platform::TimeZoneRules utc = {InForce::kStandard, 0, 0, 0};
  const Row rows[] = {
      {Time(2026, 1, 4, 0, 0, 0, 0), "Sun, 04 Jan 2026 00:00:00 -0000"},
      {Time(2026, 2, 9, 1, 9, 8, 7), "Mon, 09 Feb 2026 09:08:07 -0000"},
      {Time(2026, 4, 15, 3, 23, 59, 59), "Wed, 15 Apr 2026 23:59:59 -0000"},
      {Time(2026, 5, 21, 4, 12, 0, 0), "Thu, 21 May 2026 12:00:00 -0000"},
      {Time(2026, 6, 26, 5, 12, 0, 0), "Fri, 26 Jun 2026 12:00:00 -0000"},
      {Time(2026, 7, 11, 6, 12, 0, 0), "Sat, 11 Jul 2026 12:00:00 -0000"},
      {Time(2026, 8, 1, 6, 1, 2, 3), "Sat, 01 Aug 2026 01:02:03 -0000"},
      {Time(2026, 9, 30, 3, 12, 0, 0), "Wed, 30 Sep 2026 12:00:00 -0000"},
      {Time(2026, 10, 31, 6, 12, 0, 0), "Sat, 31 Oct 2026 12:00:00 -0000"},
      {Time(2026, 11, 30, 1, 12, 0, 0), "Mon, 30 Nov 2026 12:00:00 -0000"},
      {Time(2026, 12, 31, 4, 12, 0, 0), "Thu, 31 Dec 2026 12:00:00 -0000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(FormatMailDate(row.time, utc), row.expected);
  }
}

TEST(FormatMailDateTest, TheSystemSourceGivesADateWithAnOffset) {
  const std::string date = FormatMailDate(SystemMailDateSource());
  // "Tue, 03 Mar 2026 14:05:09 +0300"
  ASSERT_EQ(date.size(), 31u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_TRUE(date[26] == '+' || date[26] == '-') << date;
  EXPECT_EQ(date.find_first_not_of("0123456789", 27), std::string::npos) << date;
}

}  // namespace
}  // namespace pm::smtp
