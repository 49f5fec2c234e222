#include "smtpserver/log_line_reader.h"

namespace pm::smtpserver {

std::vector<LogLineReader::Event> LogLineReader::Feed(std::string_view bytes) {
  std::vector<Event> events;
  for (char c : bytes) {
    if (c == '\0') continue;
    if (dropping_) {
      if (dropped_cr_last_ && c == '\n') dropping_ = false;
      dropped_cr_last_ = (c == '\r');
      continue;
    }
    held_ += c;
    if (c == '\n' && held_.size() >= 2 && held_[held_.size() - 2] == '\r') {
      held_.resize(held_.size() - 2);
      events.push_back({Event::kLine, std::move(held_)});
      held_.clear();
    } else if (held_.size() >= kCapacity) {
      // Full without a line end: this line cannot be handed on. A CR as the
      // last byte may still be followed by its LF.
      dropped_cr_last_ = (held_.back() == '\r');
      held_.clear();
      dropping_ = true;
      events.push_back({Event::kOverflow, {}});
    }
  }
  return events;
}

}  // namespace pm::smtpserver
