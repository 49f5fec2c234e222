#include "mailcodec/uuencode.h"

namespace pm::codec {
namespace {

// Both " " and "`" stand for zero.
unsigned SixBits(char c) { return (static_cast<unsigned char>(c) - 0x20u) & 0x3Fu; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> UuBeginName(std::string_view line) {
  if (line.substr(0, 5) != "begin" || line.size() < 6 || !IsBlank(line[5])) return std::nullopt;
  std::size_t at = 5;
  while (at < line.size() && IsBlank(line[at])) ++at;
  const std::size_t mode_start = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') ++at;
  const std::size_t digits = at - mode_start;
  if (digits < 3 || digits > 4 || at == line.size() || !IsBlank(line[at])) return std::nullopt;
  while (at < line.size() && IsBlank(line[at])) ++at;
  std::string_view name = line.substr(at);
  while (!name.empty() && (IsBlank(name.back()) || name.back() == '\r')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool IsUuEndLine(std::string_view line) {
  if (line.substr(0, 3) != "end") return false;
  for (char c : line.substr(3))
    if (!IsBlank(c)) return false;
  return true;
}

void DecodeUuLine(std::string& stream, std::string_view line) {
  if (line.empty()) return;
  std::size_t wanted = SixBits(line[0]);
  std::string_view data = line.substr(1);
  for (std::size_t at = 0; wanted > 0 && at < data.size(); at += 4) {
    unsigned group = 0;
    for (std::size_t i = 0; i < 4; ++i) group = (group << 6) | (at + i < data.size() ? SixBits(data[at + i]) : 0u);
    // The characters present give at most this many bytes of the group.
    const std::size_t present = data.size() - at >= 4 ? 3 : (data.size() - at) * 6 / 8;
    for (std::size_t i = 0; i < 3 && i < present && wanted > 0; ++i, --wanted)
      stream.push_back(static_cast<char>((group >> (16 - 8 * i)) & 0xFFu));
  }
}

}  // namespace pm::codec
