#include "mailcodec/header_words.h"

#include <algorithm>

#include "mailcodec/base64.h"
#include "mailcodec/charsets.h"
#include "mailcodec/hex.h"
#include "mailcodec/quoted_printable.h"

namespace pm::codec {
namespace {

// Text between encoded words that is dropped: nothing but blanks and control
// characters.
bool IsBlankSpace(std::string_view text) {
  for (unsigned char c : text)
    if (c > 0x20 && c != 0x7F) return false;
  return true;
}

// One encoded word, "=?" to "?=" inclusive.
std::string DecodeWord(std::string_view word) {
  const std::string_view inner = word.substr(2, word.size() - 4);
  const std::size_t q = inner.find('?');
  if (q == std::string_view::npos || q + 2 >= inner.size() || inner[q + 2] != '?') return std::string(word);
  const std::string_view charset = inner.substr(0, q);
  const std::string_view text = inner.substr(q + 3);
  switch (inner[q + 1]) {
    case 'B':
    case 'b':
      return ConvertToAnsi(DecodeBase64(text), FindCharset(charset));
    case 'Q':
    case 'q': {
      std::string blanks(text);
      for (char& c : blanks)
        if (c == '_') c = ' ';
      return ConvertToAnsi(DecodeQuotedPrintable(blanks, '='), FindCharset(charset));
    }
    default:
      return std::string(word);
  }
}

}  // namespace

std::size_t FindEncodedWordEnd(std::string_view text, std::size_t start) {
  int marks = 0;
  for (std::size_t i = start + 2; i + 1 < text.size(); ++i) {
    if (text[i] == '?' && ++marks >= 3 && text[i + 1] == '=') return i;
  }
  return std::string_view::npos;
}

std::string DecodePercent(std::string_view value) {
  const std::size_t end = std::min(value.find('\0'), value.size());
  std::string bytes;
  bytes.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c != '%') {
      bytes += c;
    } else if (i + 2 < end) {
      const int high = HexDigitValue(value[i + 1]);
      const int low = HexDigitValue(value[i + 2]);
      bytes += high >= 0 && low >= 0 ? static_cast<char>(high << 4 | low) : '\0';
      i += 2;
    } else {
      bytes.append(value.substr(i, end - i));  // short escape at the end
      break;
    }
  }
  return bytes;
}

std::string DecodeExtendedValue(std::string_view value) {
  const std::size_t apostrophe = value.find('\'');
  if (apostrophe == std::string_view::npos) return DecodePercent(value);
  const std::string_view charset = value.substr(0, apostrophe);
  std::string_view encoded = value.substr(apostrophe + 1);
  if (const std::size_t second = encoded.find('\''); second != std::string_view::npos)
    encoded = encoded.substr(second + 1);
  return ConvertToAnsi(DecodePercent(encoded), FindCharset(charset));
}

std::string DecodeHeaderValue(std::string_view value) {
  std::size_t start = value.find("=?");
  if (start == std::string_view::npos) return std::string(value);
  std::size_t end = FindEncodedWordEnd(value, start);
  if (end == std::string_view::npos) return std::string(value);

  std::string result;
  std::string_view rest = value;
  while (end != std::string_view::npos) {
    const std::string_view before = rest.substr(0, start);
    if (!IsBlankSpace(before)) result += before;
    result += DecodeWord(rest.substr(start, end + 2 - start));
    rest = rest.substr(end + 2);
    start = rest.find("=?");
    end = start == std::string_view::npos ? std::string_view::npos : FindEncodedWordEnd(rest, start);
  }
  result += rest;
  return result;
}

}  // namespace pm::codec
