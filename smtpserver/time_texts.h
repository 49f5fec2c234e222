// The time texts of the server's logs and of its SMTP greeting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace pm::smtpserver {

// Where the logs take the current time and the user's locale texts from.
// SystemClock asks the platform; tests hand in fixed texts.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual platform::LocalTime Now() const = 0;
  // The locale's short date and time of day, trailing blanks removed; empty
  // when the locale cannot produce them.
  virtual std::string LocaleDateText(const platform::LocalTime& time) const = 0;
  virtual std::string LocaleTimeText(const platform::LocalTime& time) const = 0;
  // The user's time separator, used by LogStamp.
  virtual std::string TimeSeparator() const = 0;
};

class SystemClock : public LogClock {
 public:
  platform::LocalTime Now() const override;
  std::string LocaleDateText(const platform::LocalTime& time) const override;
  std::string LocaleTimeText(const platform::LocalTime& time) const override;
  std::string TimeSeparator() const override;
};

// "dd.mm.yyyy hh:nn:ss.zzz", the two colons being `time_separator`.
std::string LogStamp(const platform::LocalTime& time, std::string_view time_separator);

// LocaleDateText + " " + LocaleTimeText.
std::string LocaleDateTimeText(const LogClock& clock, const platform::LocalTime& time);

// `text` without its trailing blanks.
std::string TrimTrailingBlanks(std::string text);

// The bias in force (minutes to add to local time to get UTC): the base bias
// plus the standard or the daylight bias, whichever time is in force. None
// when the zone has no daylight-saving rules or the query failed.
std::optional<int32_t> BiasInForce(const platform::TimeZoneRules& zone);

// A bias as the offset of an e-mail date: "+" for a negative bias, "-"
// otherwise (so 0 gives "-0000"), then hours and minutes of its absolute
// value, two digits each: -180 gives "+0300".
std::string ZoneOffsetText(int32_t bias_in_force);

}  // namespace pm::smtpserver
