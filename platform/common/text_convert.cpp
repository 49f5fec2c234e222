#include "platform/text_convert.h"

namespace pm::platform {

std::size_t WellFormedUtf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Length and the range of the second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF (RFC 3629).
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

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
