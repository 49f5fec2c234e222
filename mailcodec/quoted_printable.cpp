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

// Decodes `text` into `out`, which has room for text.size() bytes (the
// result is never longer). Returns the number of bytes written.
size_t DecodeInto(std::string_view text, char escape, char* out) {
  const char* s = text.data();
  const char* const end = s + text.size();
  char* o = out;
  while (s != end) {
    const char c = *s;
    if (c != escape) {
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
      *o++ = static_cast<char>(high << 4 | low);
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
  bytes.resize(DecodeInto(text, escape, bytes.data()));
  return bytes;
}

void DecodeQuotedPrintableLine(std::string& stream, std::string_view line) {
  const size_t old_size = stream.size();
  stream.resize(old_size + line.size() + 2);
  size_t size = DecodeInto(line, '=', stream.data() + old_size);
  if (line.empty() || line.back() != '=') {
    stream[old_size + size++] = '\r';
    stream[old_size + size++] = '\n';
  }
  stream.resize(old_size + size);
}

}  // namespace pm::codec
