// Settings files on POSIX: the project's own reader and writer over
// platform/common/ini_text.h, with the Windows reader's observable rules.
#include <algorithm>

#include "platform/common/ini_text.h"
#include "platform/fs.h"
#include "platform/profile.h"

namespace pm::platform {

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view fallback, int buffer_chars) const {
  profile_detail::NoteRead(path_, section, key);
  if (buffer_chars <= 0) return {};
  const std::string text = ini::ReadFileOrEmpty(path_);
  std::string_view value;
  if (std::optional<std::string_view> found = ini::FindValue(text, section, key)) {
    value = *found;
  } else {
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
    value = fallback;
  }
  value = ini::StripQuotes(value);
  // The Windows reader works on NUL-terminated text.
  value = value.substr(0, value.find('\0'));
  return std::string(value.substr(0, std::min(value.size(), static_cast<size_t>(buffer_chars - 1))));
}

void ProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) const {
  WriteWholeFileAtomic(path_, ini::SetValue(ini::ReadFileOrEmpty(path_), section, key, value));
}

}  // namespace pm::platform
