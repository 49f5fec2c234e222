#include "platform/text_convert.h"

namespace pm::platform {

std::string Utf8ToAnsi(std::string_view utf8) {
  // The platforms' converters disagree on malformed input, so it never
  // reaches them: well-formed runs are converted, each other byte is a '?'.
  // Runs are bounded so that every length fits the converters' int counts.
  constexpr std::size_t kMaxRun = 1 << 16;
  std::string out;
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t run_start = at;
    while (at < utf8.size() && at - run_start < kMaxRun) {
      const std::size_t length = WellFormedUtf8Length(utf8, at);
      if (length == 0) break;
      at += length;
    }
    if (at > run_start) {
      detail::AppendWellFormedUtf8AsAnsi(utf8.substr(run_start, at - run_start), out);
    } else {
      out += '?';
      ++at;
    }
  }
  return out;
}

}  // namespace pm::platform
