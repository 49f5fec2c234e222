// The parts of the settings-file service that both platforms share, so that
// integers read the same everywhere.
#include <cstdint>

#include "platform/common/ini_text.h"
#include "platform/fs.h"
#include "platform/profile.h"

namespace pm::platform {

namespace {
thread_local const ProfileReadObserver* read_observer = nullptr;
}  // namespace

void ObserveProfileReads(const ProfileReadObserver* observer) { read_observer = observer; }

void profile_detail::NoteRead(const std::string& path, std::string_view section, std::string_view key) {
  if (read_observer) (*read_observer)(path, section, key);
}

std::optional<int32_t> ParseProfileInteger(std::string_view text) {
  text = ini::Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("$")) {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  // Decimal must fit a signed 32-bit value; hexadecimal may use all 32 bits
  // ("$FFFFFFFF" is -1), as settings written by the Windows tools do.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return std::nullopt;
  }
  uint32_t bits = static_cast<uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

int32_t ProfileFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  return ParseProfileInteger(ReadString(section, key, "")).value_or(fallback);
}

std::vector<std::string> ProfileFile::KeyNames(std::string_view section) const {
  return ini::KeyNames(ini::ReadFileOrEmpty(path_), section);
}

bool ProfileFile::Exists() const { return FileExists(path_); }

}  // namespace pm::platform
