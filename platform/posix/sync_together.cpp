#include "platform/sync_together.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/file_io.h"

namespace pm::platform {

std::vector<SyncFailure> SyncTogether(const std::vector<FileToFlush>& files,
                                      const std::vector<std::string>& folders) {
  std::vector<SyncFailure> failures;
  // The descriptors of the files, and whether this call opened them.
  std::vector<int> fds(files.size(), -1);
  std::vector<bool> opened(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileToFlush& file = files[i];
    if (file.open && file.open->is_open()) {
      fds[i] = static_cast<int>(file.open->native_handle());
    } else {
      fds[i] = posix_io::OpenRetrying(file.path.c_str(), O_RDONLY);
      opened[i] = fds[i] >= 0;
    }
    if (fds[i] < 0) {
      failures.push_back({file.path, SystemError::FromLast("Flush " + file.path)});
      continue;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a hint that the disk may start on it: fdatasync below waits.
    (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    if (::fdatasync(fds[i]) != 0) failures.push_back({files[i].path, SystemError::FromLast("Flush " + files[i].path)});
    if (opened[i]) ::close(fds[i]);
  }
  for (const std::string& dir : folders) {
    const int fd = posix_io::OpenRetrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::fsync(fd) != 0) failures.push_back({dir, SystemError::FromLast("Flush folder " + dir)});
    if (fd >= 0) ::close(fd);
  }
  return failures;
}

}  // namespace pm::platform
