#include "smtpserver/time_texts.h"

#include <cstdio>
#include <cstdlib>

namespace pm::smtpserver {

platform::LocalTime SystemClock::Now() const { return platform::CurrentLocalTime(); }

std::string SystemClock::LocaleDateText(const platform::LocalTime& time) const {
  return TrimTrailingBlanks(platform::LocaleShortDate(time));
}

std::string SystemClock::LocaleTimeText(const platform::LocalTime& time) const {
  return TrimTrailingBlanks(platform::LocaleTimeOfDay(time));
}

std::string SystemClock::TimeSeparator() const { return platform::LocaleTimeSeparator(); }

namespace {

std::string Digits(int value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

// `value` in `width` decimal digits, zero-padded; every full-log line has
// seven of these, so no formatted output is used.
void AppendDigits(std::string& text, int value, int width) {
  if (value < 0 || (width < 4 && value >= (width == 2 ? 100 : 1000)) || value > 9999) {
    text += Digits(value, width);
    return;
  }
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string LogStamp(const platform::LocalTime& time, std::string_view time_separator) {
  std::string stamp;
  stamp.reserve(32);
  AppendDigits(stamp, time.day, 2);
  stamp += '.';
  AppendDigits(stamp, time.month, 2);
  stamp += '.';
  AppendDigits(stamp, time.year, 4);
  stamp += ' ';
  AppendDigits(stamp, time.hour, 2);
  stamp += time_separator;
  AppendDigits(stamp, time.minute, 2);
  stamp += time_separator;
  AppendDigits(stamp, time.second, 2);
  stamp += '.';
  AppendDigits(stamp, time.millisecond, 3);
  return stamp;
}

std::string LocaleDateTimeText(const LogClock& clock, const platform::LocalTime& time) {
  return clock.LocaleDateText(time) + " " + clock.LocaleTimeText(time);
}

std::string TrimTrailingBlanks(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

std::optional<int32_t> BiasInForce(const platform::TimeZoneRules& zone) {
  using InForce = platform::TimeZoneRules::InForce;
  switch (zone.in_force) {
    case InForce::kStandard: return zone.bias + zone.standard_bias;
    case InForce::kDaylight: return zone.bias + zone.daylight_bias;
    case InForce::kNoDaylightRules:
    case InForce::kQueryFailed: break;
  }
  return std::nullopt;
}

std::string ZoneOffsetText(int32_t bias_in_force) {
  const int32_t minutes = std::abs(bias_in_force);
  return std::string(bias_in_force < 0 ? "+" : "-") + Digits(minutes / 60, 2) + Digits(minutes % 60, 2);
}

}  // namespace pm::smtpserver
