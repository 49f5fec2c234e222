#include "mailcodec/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace pm::codec {
namespace {

// Digit value of each byte; 64 marks every byte that is not a digit.
constexpr std::array<uint8_t, 256> MakeDigitTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = 64;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDigit = MakeDigitTable();

// The digit of each byte already shifted to its place in a group of four, so
// that one group is four look-ups ORed together. A non-digit sets bits above
// the 24 of a group, which one comparison detects.
constexpr uint32_t kNotDigit = 0xFF000000u;
constexpr std::array<uint32_t, 256> MakeShiftedTable(int shift) {
  std::array<uint32_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = kDigit[i] < 64 ? uint32_t{kDigit[i]} << shift : kNotDigit;
  return table;
}
constexpr std::array<uint32_t, 256> kGroup0 = MakeShiftedTable(18);
constexpr std::array<uint32_t, 256> kGroup1 = MakeShiftedTable(12);
constexpr std::array<uint32_t, 256> kGroup2 = MakeShiftedTable(6);
constexpr std::array<uint32_t, 256> kGroup3 = MakeShiftedTable(0);

// Most bytes `size` input bytes can decode to (all of them digits).
constexpr size_t DecodedBound(size_t size) { return size / 4 * 3 + size % 4 * 3 / 4; }

// Room DecodeDigits needs: one byte more than it decodes, for the four-byte
// store of the last group.
constexpr size_t DecodeRoom(size_t size) { return DecodedBound(size) + 1; }

// The 24 bits of a group, high byte first, and one byte that does not count.
static_assert(std::endian::native == std::endian::little, "StoreGroup writes a little-endian word");
inline void StoreGroup(char* out, uint32_t value) {
  const uint32_t bytes = __builtin_bswap32(value << 8);
  std::memcpy(out, &bytes, 4);
}

// Decodes [s, end) to `out`, which must hold DecodeRoom(end - s) bytes;
// returns the end of the decoded bytes. With `unfinished`, the digits of an
// unfinished last group are not decoded: *unfinished is where that group
// starts (`end` when every group is whole).
char* DecodeDigits(const unsigned char* s, const unsigned char* end, char* out,
                   const unsigned char** unfinished = nullptr) {
  uint32_t accumulator = 0;
  int digits = 0;
  const unsigned char* group = s;
  while (s != end) {
    if (digits == 0) {
      // Whole groups of four digits, the common case between line breaks:
      // each written as four bytes, of which the fourth is overwritten next.
      while (end - s >= 8) {
        const uint32_t first = kGroup0[s[0]] | kGroup1[s[1]] | kGroup2[s[2]] | kGroup3[s[3]];
        const uint32_t second = kGroup0[s[4]] | kGroup1[s[5]] | kGroup2[s[6]] | kGroup3[s[7]];
        if ((first | second) >= (1u << 24)) break;
        StoreGroup(out, first);
        StoreGroup(out + 3, second);
        out += 6;
        s += 8;
      }
      while (end - s >= 4) {
        const uint32_t value = kGroup0[s[0]] | kGroup1[s[1]] | kGroup2[s[2]] | kGroup3[s[3]];
        if (value >= (1u << 24)) break;
        StoreGroup(out, value);
        out += 3;
        s += 4;
      }
      if (s == end) break;
    }
    uint8_t digit = kDigit[*s++];
    if (digit >= 64) continue;
    if (digits == 0) group = s - 1;
    accumulator = (accumulator << 6) | digit;
    if (++digits == 4) {
      out[0] = static_cast<char>(accumulator >> 16);
      out[1] = static_cast<char>(accumulator >> 8);
      out[2] = static_cast<char>(accumulator);
      out += 3;
      accumulator = 0;
      digits = 0;
    }
  }
  if (unfinished) {
    *unfinished = digits == 0 ? end : group;
    return out;
  }
  if (digits == 3) {
    *out++ = static_cast<char>(accumulator >> 10);
    *out++ = static_cast<char>(accumulator >> 2);
  } else if (digits == 2) {
    *out++ = static_cast<char>(accumulator >> 4);
  }
  return out;
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  const size_t n = bytes.size();
  std::string text(4 * ((n + 2) / 3), '\0');
  const unsigned char* in = Bytes(bytes);
  char* out = text.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned b1 = in[i], b2 = in[i + 1], b3 = in[i + 2];
    *out++ = kBase64Alphabet[b1 >> 2];
    *out++ = kBase64Alphabet[((b1 & 3) << 4) | (b2 >> 4)];
    *out++ = kBase64Alphabet[((b2 & 15) << 2) | (b3 >> 6)];
    *out++ = kBase64Alphabet[b3 & 63];
  }
  if (n - i == 2) {
    const unsigned b1 = in[i], b2 = in[i + 1];
    *out++ = kBase64Alphabet[b1 >> 2];
    *out++ = kBase64Alphabet[((b1 & 3) << 4) | (b2 >> 4)];
    *out++ = kBase64Alphabet[(b2 & 15) << 2];
    *out++ = kBase64Alphabet[64];
  } else if (n - i == 1) {
    const unsigned b1 = in[i];
    *out++ = kBase64Alphabet[b1 >> 2];
    *out++ = kBase64Alphabet[(b1 & 3) << 4];
    *out++ = kBase64Alphabet[64];
    *out++ = kBase64Alphabet[64];
  }
  return text;
}

std::string DecodeBase64(std::string_view text) {
  std::string bytes(DecodeRoom(text.size()), '\0');
  char* end = DecodeDigits(Bytes(text), Bytes(text) + text.size(), bytes.data());
  bytes.resize(static_cast<size_t>(end - bytes.data()));
  return bytes;
}

namespace {

// The padding count of a line as it arrives, before anything is removed;
// nullopt for a line that is ignored whole ("=" and then a non-pad last).
bool LinePadding(std::string_view line, size_t& pad) {
  pad = 0;
  const size_t n = line.size();
  if (n == 1) {
    pad = line[0] == '=' ? 1 : 0;
  } else if (n >= 2) {
    if (line[n - 2] == '=') {
      if (line[n - 1] != '=') return false;
      pad = 2;
    } else {
      pad = line[n - 1] == '=' ? 1 : 0;
    }
  }
  return true;
}

// Appends the bytes of `digits`; with `unfinished`, see DecodeDigits.
void AppendDecoded(std::string& stream, std::string_view digits, const unsigned char** unfinished = nullptr) {
  if (digits.empty()) {
    if (unfinished) *unfinished = Bytes(digits);
    return;
  }
  const size_t old_size = stream.size();
  stream.resize(old_size + DecodeRoom(digits.size()));
  char* end = DecodeDigits(Bytes(digits), Bytes(digits) + digits.size(), stream.data() + old_size, unfinished);
  stream.resize(static_cast<size_t>(end - stream.data()));
}

}  // namespace

void DecodeBase64Line(std::string& stream, std::string_view line) {
  size_t pad = 0;
  if (!LinePadding(line, pad)) return;
  // Decoding the digits before the padding gives the same bytes as filling the
  // pads with zero digits and dropping as many bytes at the end, but cannot
  // drop a byte that real digits produced.
  AppendDecoded(stream, line.substr(0, line.size() - pad));
}

void DecodeBase64Line(std::string& stream, std::string_view line, std::string& carry) {
  size_t pad = 0;
  if (!LinePadding(line, pad)) return;
  std::string_view digits = line.substr(0, line.size() - pad);
  std::string joined;
  if (!carry.empty()) {
    joined = carry;
    joined.append(digits);
    digits = joined;
  }
  if (pad != 0) {
    AppendDecoded(stream, digits);
    carry.clear();
    return;
  }
  // The digits of an unfinished last group wait for the next line.
  const unsigned char* unfinished = nullptr;
  AppendDecoded(stream, digits, &unfinished);
  std::string next_carry;
  for (const unsigned char* end = Bytes(digits) + digits.size(); unfinished != end; ++unfinished)
    if (kDigit[*unfinished] < 64) next_carry += static_cast<char>(*unfinished);
  carry = std::move(next_carry);
}

void FinishBase64Lines(std::string& stream, std::string& carry) {
  AppendDecoded(stream, carry);
  carry.clear();
}

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
  if (pads > 2) return std::nullopt;
  for (char c : text.substr(0, text.size() - pads)) {
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/';
    if (!digit) return std::nullopt;
  }
  return DecodeBase64(text);
}

}  // namespace pm::codec
