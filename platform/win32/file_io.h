// Handle calls shared by the Windows file services (fs.cpp,
// append_file.cpp, dir_list.cpp, ...). Paths come in the ANSI code page and
// go to the wide functions through WidePath, so that a folder deeper than
// MAX_PATH characters works.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace pm::platform::win32_io {

// `path` (ANSI code page) for the wide file functions. A path of MAX_PATH
// characters or more goes in the "\\?\" form, which lifts the limit: made
// absolute and normalised first ("/" to "\", "." and ".." resolved), since
// that form takes the path as it is; a share becomes "\\?\UNC\server\...".
// A shorter path stays as it is (relative paths and device names included).
std::wstring WidePath(const std::string& path);

// A name from a wide function in the ANSI code page, as the "A" functions
// give it.
std::string AnsiText(const wchar_t* text);

// Other programs may read, write, rename and delete a file while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE Open(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(WidePath(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Writes all of `bytes`; false with GetLastError() set on failure.
inline bool WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace pm::platform::win32_io
