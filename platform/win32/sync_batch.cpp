#include <windows.h>

#include "platform/common/sync_batch_os.h"
#include "platform/error.h"
#include "platform/win32/file_io.h"

namespace pm::platform::sync_batch_os {

std::intptr_t Duplicate(std::intptr_t handle, const std::string& path) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    throw SystemError::FromLast("Flush " + path);
  return reinterpret_cast<std::intptr_t>(copy);
}

std::intptr_t OpenForFlush(const std::string& path) {
  HANDLE h = win32_io::Open(path, GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) throw SystemError::FromLast("Flush " + path);
  return reinterpret_cast<std::intptr_t>(h);
}

int FlushAndClose(const std::vector<std::intptr_t>& handles, uint32_t& error) {
  int failed = -1;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    HANDLE h = reinterpret_cast<HANDLE>(handles[i]);
    if (!FlushFileBuffers(h) && failed < 0) {
      failed = static_cast<int>(i);
      error = GetLastError();
    }
    CloseHandle(h);
  }
  return failed;
}

}  // namespace pm::platform::sync_batch_os
