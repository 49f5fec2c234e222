#include "smtpserver/data_deadline.h"

#include <algorithm>

namespace pm::smtpserver {

using std::chrono::milliseconds;

int64_t DataDeadline::SecondsSince(TimePoint now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
}

bool DataDeadline::BehindRate(TimePoint now, std::chrono::seconds pause, int32_t min_rate) const {
  if (pause.count() <= 0 || min_rate <= 0) return false;
  // In milliseconds, so that a slow rate is not rounded to whole seconds;
  // 2^64 ms are far beyond any byte count a connection reaches.
  const auto rate = static_cast<uint64_t>(min_rate);
  const milliseconds earned(bytes_ / rate * 1000 + bytes_ % rate * 1000 / rate);
  return now >= started_ + std::max<milliseconds>(pause, earned);
}

}  // namespace pm::smtpserver
