// Cuts what a client of the readable-log socket sends into lines ending in
// CR LF. Does no I/O: bytes in, lines out.
//
// LIMITS: a client's pending bytes are held in a buffer of 8190 bytes of
// data (8192 with the terminating NUL of the original record). To keep one
// client from filling it for good:
// - NUL bytes are dropped on receipt (a NUL would end the held text, so the
//   CR LF after it could never be found);
// - a line that does not fit, with its CR LF, into the buffer is dropped up
//   to and including its CR LF, and reported once as kOverflow;
// - every complete line of one read is handed on at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pm::smtpserver {

class LogLineReader {
 public:
  static constexpr std::size_t kCapacity = 8190;

  struct Event {
    enum Kind { kLine, kOverflow };
    Kind kind;
    std::string text;  // the line without its CR LF (empty for kOverflow)
    bool operator==(const Event&) const = default;
  };

  // Takes the bytes of one read and returns, in order, the complete lines
  // and the overflow reports they produced.
  std::vector<Event> Feed(std::string_view bytes);

  // Bytes held, waiting for the rest of their line.
  std::size_t held() const { return held_.size(); }

 private:
  std::string held_;
  bool dropping_ = false;        // inside a line that did not fit
  bool dropped_cr_last_ = false; // the last byte dropped was CR
};

}  // namespace pm::smtpserver
