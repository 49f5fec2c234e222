#include "platform/sync_together.h"

#include "platform/fs.h"
#include "platform/win32/file_io.h"

namespace pm::platform {

std::vector<SyncFailure> SyncTogether(const std::vector<FileToFlush>& files,
                                      const std::vector<std::string>& folders) {
  std::vector<SyncFailure> failures;
  for (const FileToFlush& file : files) {
    const bool held = file.open && file.open->is_open();
    HANDLE h = held ? reinterpret_cast<HANDLE>(file.open->native_handle())
                    : win32_io::Open(file.path, GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h))
      failures.push_back({file.path, SystemError::FromLast("Flush " + file.path)});
    if (!held && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  for (const std::string& dir : folders) SyncDirectory(dir);
  return failures;
}

}  // namespace pm::platform
