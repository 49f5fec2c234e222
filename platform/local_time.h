// Local time with milliseconds, the user's locale texts for dates and times,
// and the time-zone rules in force.
#pragma once

#include <cstdint>
#include <string>

namespace pm::platform {

// A point in local time, as the system's clock gives it.
struct LocalTime {
  int year = 1601;       // four digits
  int month = 1;         // 1..12
  int day = 1;           // 1..31
  int day_of_week = 0;   // 0 = Sunday .. 6 = Saturday
  int hour = 0;          // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;   // 0..999
};

LocalTime CurrentLocalTime();

// The date in the short date format of the user's locale (Windows:
// GetDateFormat with the user's default locale; POSIX: strftime "%x" in the
// locale the environment names, LC_ALL / LC_TIME / LANG). Empty when the
// system cannot produce it. Trailing blanks are kept as the system gives them.
std::string LocaleShortDate(const LocalTime& time);

// The time of day in the user's locale time format (GetTimeFormat / "%X").
std::string LocaleTimeOfDay(const LocalTime& time);

// The user's time separator: LOCALE_STIME on Windows; ":" on POSIX, whose
// locales have no such setting.
std::string LocaleTimeSeparator();

// The time-zone rules of the machine, in minutes to add to local time to get
// UTC (Windows' TIME_ZONE_INFORMATION convention: a zone ahead of UTC has a
// negative bias).
struct TimeZoneRules {
  enum class InForce {
    kNoDaylightRules,  // the zone has no daylight-saving rules
    kStandard,         // standard time is in force
    kDaylight,         // daylight-saving time is in force
    kQueryFailed,      // the system could not say
  };
  InForce in_force = InForce::kQueryFailed;
  int32_t bias = 0;           // the base bias
  int32_t standard_bias = 0;  // added to the base bias in standard time
  int32_t daylight_bias = 0;  // added to the base bias in daylight time
};

TimeZoneRules CurrentTimeZone();

}  // namespace pm::platform
