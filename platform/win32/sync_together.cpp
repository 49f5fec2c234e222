#include "platform/sync_together.h"

#include "platform/fs.h"
#include "platform/win32/file_io.h"

namespace pm::platform {

std::vector<SyncFailure> SyncTogether(const std::vector<std::string>& files,
                                      const std::vector<std::string>& folders) {
  std::vector<SyncFailure> failures;
  for (const std::string& path : files) {
    HANDLE h = win32_io::Open(path, GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h))
      failures.push_back({path, SystemError::FromLast("Flush " + path)});
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  for (const std::string& dir : folders) SyncDirectory(dir);
  return failures;
}

}  // namespace pm::platform
