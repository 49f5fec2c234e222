// The date of the SMTP greeting, as RFC 5322 writes dates:
// "Tue, 03 Mar 2026 14:05:09 +0300".
#pragma once

#include <string>

#include "platform/local_time.h"

namespace pm::smtp {

// Where the greeting takes the local time and the zone rules from.
class MailDateSource {
 public:
  virtual ~MailDateSource() = default;
  virtual platform::LocalTime Now() const = 0;
  virtual platform::TimeZoneRules TimeZone() const = 0;
};

// The machine's clock and zone, through the platform layer.
class SystemMailDateSource : public MailDateSource {
 public:
  platform::LocalTime Now() const override;
  platform::TimeZoneRules TimeZone() const override;
};

// "ddd, dd mmm yyyy hh:nn:ss" with English day and month names, a blank,
// and the offset from UTC: "+" for a zone ahead of UTC (negative bias), "-"
// otherwise, then hours and minutes. The bias in force is the base bias
// plus the standard or the daylight bias, whichever time is in force. A zone
// without daylight-saving rules has its base bias alone; so has a failed
// zone query, whose bias of 0 writes "-0000", the RFC 5322 way of saying
// that the local offset is unknown.
std::string FormatMailDate(const platform::LocalTime& time, const platform::TimeZoneRules& zone);
std::string FormatMailDate(const MailDateSource& source);

}  // namespace pm::smtp
