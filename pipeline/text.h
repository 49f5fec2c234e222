// Small byte-string helpers of the pipeline. Letter case is ASCII only, as
// in platform/ascii.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace pm::pipeline {

// Fixed text fields hold at most this many characters; longer texts are cut.
inline constexpr std::size_t kMaxFieldLength = 255;

inline std::string Cut(std::string text) {
  if (text.size() > kMaxFieldLength) text.resize(kMaxFieldLength);
  return text;
}

// An unfolded header value is kept whole up to this size, so that a file
// name spread over many RFC 2231 sections is decoded before any limit;
// beyond it the value is cut, to bound what a hostile header can make us
// hold.
inline constexpr std::size_t kMaxHeaderValueLength = 16 * 1024;

inline std::string CutHeaderValue(std::string text) {
  if (text.size() > kMaxHeaderValueLength) text.resize(kMaxHeaderValueLength);
  return text;
}

// Blanks and control characters, the set that is trimmed from the ends of
// header names and values.
inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

inline std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

using platform::EqualsIgnoreCase;
using platform::LowerAscii;
using platform::StartsWithIgnoreCase;
using platform::ToLowerAscii;

inline bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Position of `word` in `text` ignoring case, or npos. `word` is short, so a
// plain scan is enough.
inline std::size_t FindNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (EqualsIgnoreCase(text.substr(i, word.size()), word)) return i;
  return std::string_view::npos;
}

inline bool ContainsNoCase(std::string_view text, std::string_view word) {
  return FindNoCase(text, word) != std::string_view::npos;
}

// Ordering of names without regard to letter case.
struct NoCaseLess {
  bool operator()(std::string_view a, std::string_view b) const {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
      unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
  using is_transparent = void;
};

}  // namespace pm::pipeline
