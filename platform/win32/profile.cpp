// Settings files on Windows: the system's private-profile API. Integers are
// parsed by ParseProfileInteger (platform/common) so that both platforms agree.
#include <windows.h>

#include "platform/error.h"
#include "platform/profile.h"

namespace pm::platform {
namespace {

// The API looks for a bare file name in the Windows directory; the programs
// mean the current directory, as on POSIX.
std::string ApiPath(const std::string& path) {
  return path.find_first_of("\\/:") == std::string::npos ? ".\\" + path : path;
}

}  // namespace

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view fallback, int buffer_chars) const {
  profile_detail::NoteRead(path_, section, key);
  if (buffer_chars <= 0) return {};
  const std::string section_z(section), key_z(key), fallback_z(fallback);
  std::string buffer(static_cast<size_t>(buffer_chars), '\0');
  DWORD n = GetPrivateProfileStringA(section_z.c_str(), key_z.c_str(), fallback_z.c_str(), buffer.data(),
                                     static_cast<DWORD>(buffer_chars), ApiPath(path_).c_str());
  buffer.resize(n);
  return buffer;
}

void ProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) const {
  const std::string section_z(section), key_z(key), value_z(value);
  if (!WritePrivateProfileStringA(section_z.c_str(), key_z.c_str(), value_z.c_str(), ApiPath(path_).c_str()))
    throw SystemError::FromLast("Write " + path_);
}

}  // namespace pm::platform
