#include "platform/local_time.h"

#include <windows.h>

namespace pm::platform {

namespace {

SYSTEMTIME ToSystemTime(const LocalTime& time) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(time.year);
  st.wMonth = static_cast<WORD>(time.month);
  st.wDay = static_cast<WORD>(time.day);
  st.wDayOfWeek = static_cast<WORD>(time.day_of_week);
  st.wHour = static_cast<WORD>(time.hour);
  st.wMinute = static_cast<WORD>(time.minute);
  st.wSecond = static_cast<WORD>(time.second);
  st.wMilliseconds = static_cast<WORD>(time.millisecond);
  return st;
}

// The result of GetDateFormatA / GetTimeFormatA without its NUL; empty when
// the locale cannot format it.
std::string FromLength(const char* buffer, int length) {
  return length > 0 ? std::string(buffer, static_cast<size_t>(length - 1)) : std::string();
}

}  // namespace

LocalTime CurrentLocalTime() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  LocalTime time;
  time.year = st.wYear;
  time.month = st.wMonth;
  time.day = st.wDay;
  time.day_of_week = st.wDayOfWeek;
  time.hour = st.wHour;
  time.minute = st.wMinute;
  time.second = st.wSecond;
  time.millisecond = st.wMilliseconds;
  return time;
}

std::string LocaleShortDate(const LocalTime& time) {
  SYSTEMTIME st = ToSystemTime(time);
  char buffer[256];
  return FromLength(buffer, GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr,
                                           buffer, sizeof buffer));
}

std::string LocaleTimeOfDay(const LocalTime& time) {
  SYSTEMTIME st = ToSystemTime(time);
  char buffer[256];
  return FromLength(buffer,
                    GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, nullptr, buffer, sizeof buffer));
}

std::string LocaleTimeSeparator() {
  char buffer[16];
  std::string separator =
      FromLength(buffer, GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, buffer, sizeof buffer));
  return separator.empty() ? ":" : separator;
}

TimeZoneRules CurrentTimeZone() {
  TIME_ZONE_INFORMATION info{};
  TimeZoneRules rules;
  switch (GetTimeZoneInformation(&info)) {
    case TIME_ZONE_ID_UNKNOWN: rules.in_force = TimeZoneRules::InForce::kNoDaylightRules; break;
    case TIME_ZONE_ID_STANDARD: rules.in_force = TimeZoneRules::InForce::kStandard; break;
    case TIME_ZONE_ID_DAYLIGHT: rules.in_force = TimeZoneRules::InForce::kDaylight; break;
    default: return rules;
  }
  rules.bias = info.Bias;
  rules.standard_bias = info.StandardBias;
  rules.daylight_bias = info.DaylightBias;
  return rules;
}

}  // namespace pm::platform
