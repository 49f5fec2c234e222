// Where the pipeline writes its log lines: the full log of the SMTP
// connection in pmsmtp, the fetch log in mailpull.
#pragma once

#include <string_view>

namespace pm::pipeline {

// One line per call, without line end. Implementations never throw: a line
// that cannot be written is lost.
class WalkerLog {
 public:
  virtual ~WalkerLog() = default;
  virtual void Line(std::string_view text) = 0;
};

}  // namespace pm::pipeline
