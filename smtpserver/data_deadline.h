// How long the data of one message may take, from its 354 on.
//
// Two bounds, both on the settings of [SMTPServer]:
//  - no read may be further than DataTimeout from the one before (as
//    always: a line that stalls);
//  - once DataTimeout has passed since the 354, the data must have come at
//    DataMinRate bytes a second at least, on average since the 354: the
//    message's deadline is the 354 plus DataTimeout, or plus the bytes so
//    far divided by DataMinRate when that is later.
//
// Why an average rate after a grace, and not the whole message within
// DataTimeout: a sender on a bad line that sends a big attachment slowly
// but steadily gets through (30 MiB, the size limit, takes 8.5 hours at
// 1024 bytes a second, and slower lines than that are not met), while one
// that sends a byte now and then to hold its connection is cut off
// DataTimeout after its 354 (600 s by default; it held on for ever before).
// A message that takes less than DataTimeout as a whole is never looked at,
// so the defaults change nothing for any sender faster than 1 KiB/s. The
// grace is DataTimeout itself, which says already how patient the server
// is inside a message; DataTimeout=0 turns both bounds off, DataMinRate=0
// the second one.
//
// LIMITS: the bytes of the read that brought the DATA command are not
// counted (a client waits for the 354 before it sends its data, RFC 5321
// section 3.3). Bytes count whether or not they are decoded, so that data
// past the size limit, which is still read to its end, is bounded too.
//
// Plain arithmetic on the times handed in: no clock of its own, no I/O.
#pragma once

#include <chrono>
#include <cstdint>

namespace pm::smtpserver {

inline constexpr int32_t kDefaultDataMinRate = 1024;  // bytes a second

class DataDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The 354 was sent at `started`.
  explicit DataDeadline(TimePoint started) : started_(started) {}

  void Received(uint64_t bytes) { bytes_ += bytes; }
  uint64_t bytes() const { return bytes_; }
  // Whole seconds since the 354.
  int64_t SecondsSince(TimePoint now) const;

  // How long the connection may wait for its next bytes from `now`, as
  // ClientConnection::SetIdleTimeout takes it: `pause`, or less when the
  // average rate falls behind before that, 1 ms at least once it has; zero
  // (no bound) when `pause` is zero or less. `min_rate` zero or less: the
  // pause alone.
  std::chrono::milliseconds Wait(TimePoint now, std::chrono::seconds pause, int32_t min_rate) const;
  // Whether at `now` the data has fallen behind the average rate (rather
  // than paused for too long).
  bool BehindRate(TimePoint now, std::chrono::seconds pause, int32_t min_rate) const;

 private:
  // The 354 plus the larger of `pause` and the time the bytes so far may
  // take at `min_rate`.
  TimePoint RateDeadline(std::chrono::seconds pause, int32_t min_rate) const;

  TimePoint started_;
  uint64_t bytes_ = 0;
};

}  // namespace pm::smtpserver
