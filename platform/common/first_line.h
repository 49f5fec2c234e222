// What RunForFirstLine does on every system once the program runs: collect
// its output up to the first line end, within the bound, and judge how the
// run ended. The POSIX and Windows implementations only start the program,
// read its pipe and wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/program_output.h"

namespace pm::platform::detail {

// Once the program has ended, how long a child it left behind may still add
// to its output before the reader stops waiting for the rest.
inline constexpr std::chrono::milliseconds kDrainAfterEnd{100};

// How long what is left of the program gets to end after it was asked to
// (POSIX: between SIGTERM and SIGKILL).
inline constexpr std::chrono::milliseconds kGroupGrace{500};

// Bound on what the program's standard error passes on to ours; the rest
// is read and dropped.
inline constexpr std::size_t kMaxErrorBytesPassedOn = 16384;

class FirstLineCollector {
 public:
  explicit FirstLineCollector(std::size_t max_line) : max_line_(max_line) {}

  // True until the line is complete or longer than the bound: the reader
  // stops reading then, and whatever the program writes later goes nowhere.
  bool wants_more() const { return !complete_ && !too_long_; }

  // Takes the next piece of the program's output.
  void Take(const char* bytes, std::size_t size);

  // The result for `path`: `in_time` says the program ended within
  // `timeout` (and was not killed), `status` is its exit status then.
  ProgramLine Verdict(const std::string& path, std::chrono::milliseconds timeout, bool in_time,
                      long long status);

 private:
  std::size_t max_line_;
  std::string output_;
  bool complete_ = false;
  bool too_long_ = false;
};

}  // namespace pm::platform::detail
