// Handle calls shared by the Windows file services (fs.cpp,
// append_file.cpp).
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace pm::platform::win32_io {

// Other programs may read, write, rename and delete a file while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE Open(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
