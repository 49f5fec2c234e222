#include "mailcodec/quoted_printable.h"

#include <algorithm>
#include <cstring>

#include "mailcodec/hex.h"

namespace pm::codec {
namespace {

// Decodes `text` into `out`, writing at most `capacity` bytes. With
// `stop_at_nul` set, decoding stops before the first NUL byte the result would
// hold and `*hit_nul` says so. Returns the number of bytes written.
size_t DecodeInto(std::string_view text, char escape, char* out, size_t capacity, bool stop_at_nul,
                  bool* hit_nul) {
  const char* s = text.data();
  const char* const end = s + text.size();
  char* o = out;
  char* const out_end = out + capacity;
  while (s != end && o != out_end) {
    // Plain characters up to the next escape are copied as one run.
    const void* found = std::memchr(s, escape, static_cast<size_t>(end - s));
    const char* run_end = found ? static_cast<const char*>(found) : end;
    size_t run = std::min(static_cast<size_t>(run_end - s), static_cast<size_t>(out_end - o));
    if (stop_at_nul) {
      if (const void* nul = std::memchr(s, '\0', run)) {
        run = static_cast<size_t>(static_cast<const char*>(nul) - s);
        std::memcpy(o, s, run);
        *hit_nul = true;
        return static_cast<size_t>(o + run - out);
      }
    }
    std::memcpy(o, s, run);
    o += run;
    s += run;
    if (s != run_end || s == end) break;  // output full, or text done

    // s is at an escape.
    if (end - s < 3) break;  // fewer than two characters after it: decoding ends
    const char first = s[1];
    const char second = s[2];
    if (first == '\r' || first == '\n') {
      s += 2;
      if (second == (first == '\r' ? '\n' : '\r')) ++s;
      continue;
    }
    const int high = HexDigitValue(first);
    const int low = HexDigitValue(second);
    if (high >= 0 && low >= 0) {
      const char byte = static_cast<char>(high << 4 | low);
      if (byte == '\0' && stop_at_nul) {
        *hit_nul = true;
        break;
      }
      *o++ = byte;
      s += 3;
      continue;
    }
    *o++ = escape;  // not an escape after all
    ++s;
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

std::string DecodeQuotedPrintable(std::string_view text, char escape) {
  std::string bytes(text.size(), '\0');
  bytes.resize(DecodeInto(text, escape, bytes.data(), bytes.size(), false, nullptr));
  return bytes;
}

void DecodeQuotedPrintableLine(std::string& stream, std::string_view line) {
  if (line.empty()) return;
  char buffer[kMaxQuotedPrintableLine];
  bool hit_nul = false;
  size_t size = DecodeInto(line, '=', buffer, sizeof buffer, true, &hit_nul);
  if (!hit_nul && line.back() != '=') {
    for (char c : {'\r', '\n'})
      if (size < sizeof buffer) buffer[size++] = c;
  }
  stream.append(buffer, size);
}

}  // namespace pm::codec
