#include "smtpserver/data_deadline.h"

#include <algorithm>

namespace pm::smtpserver {

using std::chrono::milliseconds;

int64_t DataDeadline::SecondsSince(TimePoint now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
}

DataDeadline::TimePoint DataDeadline::RateDeadline(std::chrono::seconds pause, int32_t min_rate) const {
  // In milliseconds, so that a slow rate is not rounded to whole seconds;
  // 2^64 ms are far beyond any byte count a connection reaches.
  const milliseconds earned(bytes_ / static_cast<uint64_t>(min_rate) * 1000 +
                            bytes_ % static_cast<uint64_t>(min_rate) * 1000 / static_cast<uint64_t>(min_rate));
  return started_ + std::max<milliseconds>(pause, earned);
}

milliseconds DataDeadline::Wait(TimePoint now, std::chrono::seconds pause, int32_t min_rate) const {
  if (pause.count() <= 0) return milliseconds(0);
  milliseconds wait = pause;
  // Rounded up, so that the wait never ends before the deadline.
  if (min_rate > 0) wait = std::min(wait, std::chrono::ceil<milliseconds>(RateDeadline(pause, min_rate) - now));
  return std::max(wait, milliseconds(1));
}

bool DataDeadline::BehindRate(TimePoint now, std::chrono::seconds pause, int32_t min_rate) const {
  return pause.count() > 0 && min_rate > 0 && now >= RateDeadline(pause, min_rate);
}

}  // namespace pm::smtpserver
