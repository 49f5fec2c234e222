#include "mailcodec/quoted_printable.h"

#include <array>
#include <cstdint>

#include "mailcodec/hex.h"

namespace pm::codec {
namespace {

// HexDigitValue of every byte, looked up without branches.
constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<int8_t>(HexDigitValue(static_cast<char>(i)));
  return table;
}
constexpr std::array<int8_t, 256> kHex = MakeHexTable();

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
    const char c = *s;
    if (c != escape) {
      if (c == '\0' && stop_at_nul) {
        *hit_nul = true;
        break;
      }
      *o++ = c;
      ++s;
      continue;
    }
    if (end - s < 3) break;  // fewer than two characters after it: decoding ends
    const char first = s[1];
    const char second = s[2];
    if (first == '\r' || first == '\n') {
      s += 2;
      if (second == (first == '\r' ? '\n' : '\r')) ++s;
      continue;
    }
    const int high = kHex[static_cast<unsigned char>(first)];
    const int low = kHex[static_cast<unsigned char>(second)];
    if ((high | low) >= 0) {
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
