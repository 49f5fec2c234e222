// How long the data of one message may take, from its 354 on.
//
// Two bounds, both on the settings of [SMTPServer]:
//  - no read may be further than DataTimeout from the one before (as
//    always: a sender that falls silent gets "no data for ... s");
//  - once DataTimeout has passed since the 354, every read finds the data
//    at DataMinRate bytes a second at least, on average since the 354, or
//    the message is cut there: the bytes so far buy that many seconds at
//    DataMinRate, and DataTimeout at least.
//
// Why an average rate after a grace, and not the whole message within
// DataTimeout: a sender on a bad line that sends a big attachment slowly
// but steadily gets through (30 MiB, the size limit, takes 8.5 hours at
// 1024 bytes a second, and slower lines than that are not met), while one
// that sends a byte now and then to hold its connection is cut at its first
// read after DataTimeout since its 354 (it held on for ever before), so it
// holds a connection for twice DataTimeout at most (its last byte just
// before the grace ends, then silence until the pause bound). A message that
// takes less than DataTimeout as a whole is never looked at, so the defaults
// change nothing for a sender faster than 1 KiB/s, and a silent sender meets
// the pause bound with the same line as before. The grace is DataTimeout
// itself, which says already how patient the server is inside a message;
// DataTimeout=0 turns both bounds off, DataMinRate=0 the second one. The
// rate is looked at by the reads, not by a timer of its own, for that
// reason: a timer would cut the silent sender at the grace's end, before its
// pause had run out, with another line.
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

  // Whether at `now` the data has fallen behind `min_rate` after the grace
  // of `pause`. Never with a `pause` or a `min_rate` of zero or less.
  bool BehindRate(TimePoint now, std::chrono::seconds pause, int32_t min_rate) const;

 private:
  TimePoint started_;
  uint64_t bytes_ = 0;
};

}  // namespace pm::smtpserver
