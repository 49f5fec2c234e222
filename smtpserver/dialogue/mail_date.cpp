#include "smtpserver/dialogue/mail_date.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pm::smtp {

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int32_t BiasInForce(const platform::TimeZoneRules& zone) {
  using InForce = platform::TimeZoneRules::InForce;
  switch (zone.in_force) {
    case InForce::kStandard:
      return zone.bias + zone.standard_bias;
    case InForce::kDaylight:
      return zone.bias + zone.daylight_bias;
    case InForce::kNoDaylightRules:
    case InForce::kQueryFailed:
      break;
  }
  return zone.bias;
}

}  // namespace

platform::LocalTime SystemMailDateSource::Now() const { return platform::CurrentLocalTime(); }

platform::TimeZoneRules SystemMailDateSource::TimeZone() const { return platform::CurrentTimeZone(); }

std::string FormatMailDate(const platform::LocalTime& time, const platform::TimeZoneRules& zone) {
  const int day_of_week = time.day_of_week >= 0 && time.day_of_week < 7 ? time.day_of_week : 0;
  const int month = time.month >= 1 && time.month <= 12 ? time.month : 1;
  const int32_t bias = BiasInForce(zone);
  const int32_t minutes = std::abs(bias);
  char text[128];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDayNames[day_of_week], time.day,
                kMonthNames[month - 1], time.year, time.hour, time.minute, time.second, bias < 0 ? '+' : '-',
                static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return text;
}

std::string FormatMailDate(const MailDateSource& source) { return FormatMailDate(source.Now(), source.TimeZone()); }

}  // namespace pm::smtp
