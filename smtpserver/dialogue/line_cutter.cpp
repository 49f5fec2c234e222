#include "smtpserver/dialogue/line_cutter.h"

namespace pm::smtp {

namespace {

// A buffer bigger than this is given back once it holds little again, so
// that an idle connection keeps only a small one whatever it received.
constexpr std::size_t kKeepCapacity = 4096;

bool EndsWithCr(std::string_view text) { return !text.empty() && text.back() == '\r'; }

}  // namespace

void LineCutter::Append(std::string_view bytes) {
  if (!bytes.empty()) buffer_.append(bytes);  // (an empty view may have no data at all)
}

LineCutter::Cut LineCutter::Next(std::size_t max_line) {
  const std::string_view held = std::string_view(buffer_).substr(start_);
  const std::size_t from = scan_ > start_ ? scan_ - start_ : 0;
  const std::size_t end = FindLineEnd(held, from);

  if (dropping_) {
    if (end == std::string_view::npos) {
      // Keep a final CR: its LF may come with the next bytes.
      start_ = buffer_.size() - (EndsWithCr(held) ? 1 : 0);
      Compact();
      return {};
    }
    start_ += end + 2;
    scan_ = start_;
    dropping_ = false;
    return {Cut::Kind::kTooLongEnd, {}, true};
  }

  if (end != std::string_view::npos) {
    const std::size_t line_start = start_;
    start_ += end + 2;
    scan_ = start_;
    if (end > max_line) return {Cut::Kind::kTooLong, {}, true};
    return {Cut::Kind::kLine, std::string_view(buffer_).substr(line_start, end), false};
  }

  // No complete line. A final CR may be the first half of the line end.
  const std::size_t content = held.size() - (EndsWithCr(held) ? 1 : 0);
  if (content > max_line) {
    dropping_ = true;
    start_ = buffer_.size() - (EndsWithCr(held) ? 1 : 0);
    Compact();
    return {Cut::Kind::kTooLong, {}, false};
  }
  scan_ = held.empty() ? start_ : buffer_.size() - 1;
  Compact();
  return {};
}

std::size_t LineCutter::Clear() {
  const std::size_t dropped = held();
  std::string().swap(buffer_);
  start_ = 0;
  scan_ = 0;
  dropping_ = false;
  return dropped;
}

void LineCutter::Compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  scan_ = scan_ > start_ ? scan_ - start_ : 0;
  start_ = 0;
  if (buffer_.capacity() > kKeepCapacity && buffer_.size() <= buffer_.capacity() / 4) {
    std::string smaller(buffer_);
    buffer_.swap(smaller);
  }
}

}  // namespace pm::smtp
