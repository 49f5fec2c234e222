#include "platform/local_time.h"

#include <locale.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

namespace pm::platform {

namespace {

// The locale the environment names, used for the time texts only: the
// process-wide locale stays "C", so that no other code (number formats,
// letter case of bytes) changes its behaviour with the user's settings.
locale_t UserLocale() {
  static locale_t locale = [] {
    locale_t named = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    return named ? named : newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

struct tm ToTm(const LocalTime& time) {
  struct tm parts {};
  parts.tm_year = time.year - 1900;
  parts.tm_mon = time.month - 1;
  parts.tm_mday = time.day;
  parts.tm_wday = time.day_of_week;
  parts.tm_hour = time.hour;
  parts.tm_min = time.minute;
  parts.tm_sec = time.second;
  parts.tm_isdst = -1;
  return parts;
}

std::string Format(const LocalTime& time, const char* format) {
  locale_t locale = UserLocale();
  if (!locale) return {};
  struct tm parts = ToTm(time);
  char buffer[256];
  size_t length = strftime_l(buffer, sizeof buffer, format, &parts, locale);
  return std::string(buffer, length);
}

}  // namespace

LocalTime CurrentLocalTime() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Every log line asks; the zone conversion is done once per second (zone
  // rules change only at whole seconds).
  thread_local time_t cached_seconds = -1;
  thread_local struct tm parts {};
  time_t seconds = now.tv_sec;
  if (seconds != cached_seconds) {
    localtime_r(&seconds, &parts);
    cached_seconds = seconds;
  }
  LocalTime time;
  time.year = parts.tm_year + 1900;
  time.month = parts.tm_mon + 1;
  time.day = parts.tm_mday;
  time.day_of_week = parts.tm_wday;
  time.hour = parts.tm_hour;
  time.minute = parts.tm_min;
  time.second = parts.tm_sec;
  time.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return time;
}

std::string LocaleShortDate(const LocalTime& time) { return Format(time, "%x"); }

std::string LocaleTimeOfDay(const LocalTime& time) { return Format(time, "%X"); }

std::string LocaleTimeSeparator() { return ":"; }

namespace {

// The rules in force at `now`, read afresh; under CurrentTimeZone's lock.
TimeZoneRules ZoneRulesAt(time_t now) {
  tzset();
  TimeZoneRules rules;
  struct tm parts {};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &parts)) return rules;
  // glibc: `timezone` is the standard offset in seconds west of UTC,
  // `daylight` tells whether the zone has daylight-saving rules.
  rules.bias = static_cast<int32_t>(timezone / 60);
  const int32_t bias_now = static_cast<int32_t>(-parts.tm_gmtoff / 60);
  if (!daylight) {
    rules.in_force = TimeZoneRules::InForce::kNoDaylightRules;
    rules.bias = bias_now;
    return rules;
  }
  if (parts.tm_isdst > 0) {
    rules.in_force = TimeZoneRules::InForce::kDaylight;
    rules.daylight_bias = bias_now - rules.bias;
  } else {
    rules.in_force = TimeZoneRules::InForce::kStandard;
    rules.standard_bias = bias_now - rules.bias;
    // The daylight offset of this zone: half a year on, if the rules say so.
    rules.daylight_bias = -60;
    time_t later = now + 182 * 24 * 3600;
    struct tm other {};
    if (localtime_r(&later, &other) && other.tm_isdst > 0)
      rules.daylight_bias = static_cast<int32_t>(-other.tm_gmtoff / 60) - rules.bias;
  }
  return rules;
}

}  // namespace

TimeZoneRules CurrentTimeZone() {
  static std::mutex mutex;  // tzset() and its globals are shared
  std::lock_guard<std::mutex> lock(mutex);
  // Every greeting asks, and tzset() looks at the zone file each time: the
  // answer is kept for the rest of the second, as CurrentLocalTime keeps
  // its conversion.
  static time_t cached_seconds = -1;
  static TimeZoneRules cached;
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return ZoneRulesAt(now);
  if (now != cached_seconds) {
    cached = ZoneRulesAt(now);
    cached_seconds = now;
  }
  return cached;
}

}  // namespace pm::platform
